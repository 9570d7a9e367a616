#pragma once
// The PC serial port of one port index, emulated over a byte transport: the one-byte receive register
// with its line-status bits, the transmitter paced at the wire rate, the receive time-out and the
// reopening of a device that went away.
//
// On a bus whose adapter hears its own sending (local echo), every byte sent comes back about one
// character time after it left the wire. With echo expected, those bytes are taken off the line here,
// before the receive register, so data ready, overrun and every receive come out as on a line without
// echo. A byte is taken as the echo of the oldest byte still awaited when it arrives no earlier than
// one bit time before that byte can have left the wire (half a character for a device that cannot tell
// when a byte arrived), and is equal to it without a line error. Bytes
// that came earlier are someone else's and go through. A byte that came when the echo was due but
// differs (a collision, a node talking over the console) ends the wait for the rest of that frame's
// echo and goes through as received. A device that cannot tell when a byte arrived gives only the span
// between two reads: a different byte that may have come early is let through and the echo still
// awaited. An echo not back within the receive time-out is no longer awaited. Nothing is
// held back on account of an echo: matching happens as the bytes are read.
//
// Either way the port tells when the line is not what it was told. With echo expected: a frame none
// of whose echo came back, or a wrong echo before any echo was seen coming back while its frame was
// still on the wire (no node answers that early). That is an adapter that does not echo, where a
// node's acknowledgement that repeats the frame is taken for its echo, and a reply's head for the
// head of the echo. Without echo expected: a frame that came back as it went out, or twice over
// (link/echo_watch.hpp).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "link/echo_watch.hpp"
#include "link/ledger.hpp"
#include "link/quiet_line.hpp"
#include "link/device_retry.hpp"
#include "link/echo_canceller.hpp"
#include "link/transport.hpp"
#include "protocol/frame.hpp"
#include "protocol/line_status.hpp"

namespace okavin {

// A stop of the program by the scheduler must not look like an idle line: the transmitter counts as
// empty only this long after the last byte has left the wire. It stays well below the shortest pause
// that comes before a probe frame at any rate, and well above what a loaded machine steals.
inline constexpr Micros kIdleMargin = 10'000;

// What a node takes to begin the longest reply and a device to hand all of it over at once, from the
// moment a receive begins (the poll frame's last byte handed over), at `char_time` microseconds per
// character on a device that hands bytes over `arrival_delay` late.
Micros whole_reply_wait(double char_time, Micros arrival_delay);

class Uart {
 public:
  using Opener = std::function<std::unique_ptr<Transport>()>;
  using EchoReport = EchoCanceller::Report;

  // `transport` may be null (no device yet: a dead line). `reopen`, when set, is tried again while the
  // line is dead.
  Uart(Clock& clock, Micros rx_timeout, std::unique_ptr<Transport> transport, Opener reopen = {});
  Uart(const Uart&) = delete;  // the echo canceller asks this port whether its line is idle
  Uart& operator=(const Uart&) = delete;

  int initialise(int parameter_byte);  // (line status << 8) | modem status
  int send(int byte);        // (line status << 8) | byte
  int receive();             // (error bits << 8) | byte, or 0x8000 after the time-out

  // Every byte sent from now on is expected back; `report`, when set, hears of echoes that failed.
  void expect_echo(EchoReport report = {});
  // With no echo expected: `report` hears, once, of a frame that came back as it went out.
  void watch_for_echo(EchoReport report);
  // For the end of a command: waits until the last frame's echo has had time to come back (with
  // echo expected, until every echo awaited has come back or run out of its time-out; without, only
  // while one has begun to come; a stop cuts it short), and reads what came, so that the last frame
  // is watched like the others; without `wait`, only reads what came. The next send would see in the
  // register what came meanwhile.
  void settle(bool wait = true);

  // An operation starts (the keyboard was just read): a vanished device is looked for again at the
  // next call, without waiting for the reopen interval, which spaces the tries only inside one.
  void retry_now();

  // Reads the line as bytes come until `deadline` (a stop cuts it short), so that the moment each one
  // came is known; what came still goes through the register at the next send, as it would have.
  // With `until_bytes`, returns as soon as a byte has come. True when one came.
  bool watch(Micros deadline, bool until_bytes = false);
  // When the line is as `end` asks, for a pause that was to end at `pause_end` (link/quiet_line.hpp).
  Micros ready_at(PauseEnd end, Micros pause_end);
  // The most a pause waits on for the line to go quiet.
  Micros longest_wait();
  // Forgets whatever came in and was not read: the register and what the device handed over.
  void discard_input();
  // The device holds bytes back up to `delay` before it hands them over, whatever it is seen to do.
  void fix_hand_over(Micros delay) { quiet_.fix_hand_over(delay); }
  // What came in and when, and each frame sent, for judging probes afterwards.
  const Ledger& ledger() const { return ledger_; }
  // How long a receive waits for a byte: the time-out asked for, and never less than
  // whole_reply_wait().
  Micros receive_timeout() const;

  bool connected() const { return transport_ != nullptr; }
  // Bytes read from the device and not yet through the register; never more than kPendingBytes.
  std::size_t pending() const { return pending_.size(); }
  // How often the device has gone away since this port was made.
  int losses() const { return losses_; }
  // True when the wire has been quiet past the idle margin: a good moment for slow work.
  bool line_idle() const;
  double char_time() const { return ct_; }  // microseconds per character at the current rate
  // With echo expected: a frame has come back as it went out, so the line does echo.
  bool echo_seen() const { return echo_seen_; }

 private:
  void commit();
  int sample_line_status();
  void drain();
  void lose_transport();
  void lost_stream();
  bool write(std::uint8_t byte);
  void hold(const RxByte& b);
  void try_reopen();
  void report(const EchoFault& fault);
  void learn_holding(int together, double window, Micros handed);
  // The quiet-line estimate at the rate and on the device of now.
  void sync_quiet();

  Clock& clock_;
  Micros rx_timeout_;
  std::unique_ptr<Transport> transport_;
  double last_arrival_ = -1e18;  // when the newest byte that went towards the register came in
  QuietLine quiet_;
  Ledger ledger_;
  Opener reopen_;
  DeviceRetry retry_;
  int losses_ = 0;

  // receive register and line status
  std::uint8_t rbr_ = 0;
  int lsr_ = 0;  // only DR and the receive-error bits live here; THRE/TEMT come from the wire model
  std::deque<RxByte> pending_;  // read from the device, not yet through the register
  std::vector<RxByte> got_;     // one read's bytes

  // transmitter
  int parameter_byte_ = -1;
  int baud_ = 0;
  double ct_ = 0;            // character time, microseconds
  double wire_end_ = -1e18;  // when the last byte handed over leaves the wire

  // local echo
  bool echo_ = false;
  EchoReport echo_report_;
  EchoWatch watch_;
  bool echo_seen_ = false;   // with echo expected: the watch found a frame echoed as it went out
  Micros last_look_ = 0;  // when the last read of the device began
  EchoCanceller echoes_;  // with echo expected: the bytes sent whose echo is still awaited
};

}  // namespace okavin
