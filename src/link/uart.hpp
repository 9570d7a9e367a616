#pragma once
// The PC serial port of one port index, emulated over a byte transport: the one-byte receive register
// with its line-status bits, the transmitter paced at the wire rate, the receive time-out and the
// reopening of a device that went away.
#include <deque>
#include <functional>
#include <memory>

#include "link/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

// Line-status bits as the PC port reports them.
enum LineStatus : int {
  kDataReady = 0x01,
  kOverrun = 0x02,
  kParityError = 0x04,
  kFramingError = 0x08,
  kBreak = 0x10,
  kHoldingEmpty = 0x20,
  kTransmitterEmpty = 0x40,
  kTimedOut = 0x80,
};
inline constexpr int kReceiveErrors = kOverrun | kParityError | kFramingError | kBreak;

// A stop of the program by the scheduler must not look like an idle line: the transmitter counts as
// empty only this long after the last byte has left the wire. It stays well below the shortest pause
// that comes before a probe frame at any rate, and well above what a loaded machine steals.
inline constexpr Micros kIdleMargin = 10'000;
// A vanished device is looked for again at most this often.
inline constexpr Micros kReopenInterval = 500'000;

class Uart {
 public:
  using Opener = std::function<std::unique_ptr<Transport>()>;

  // `transport` may be null (no device yet: a dead line). `reopen`, when set, is tried again while the
  // line is dead.
  Uart(Clock& clock, Micros rx_timeout, std::unique_ptr<Transport> transport, Opener reopen = {});

  int initialise(int setp);  // (line status << 8) | modem status
  int send(int byte);        // (line status << 8) | byte
  int receive();             // (error bits << 8) | byte, or 0x8000 after the time-out

  bool connected() const { return transport_ != nullptr; }
  // True when the wire has been quiet past the idle margin: a good moment for slow work.
  bool line_idle() const;
  double char_time() const { return ct_; }  // microseconds per character at the current rate

 private:
  void commit();
  int sample_line_status();
  void drain();
  void lose_transport();
  void try_reopen();

  Clock& clock_;
  Micros rx_timeout_;
  std::unique_ptr<Transport> transport_;
  Opener reopen_;
  Micros last_reopen_ = 0;

  // receive register and line status
  std::uint8_t rbr_ = 0;
  int lsr_ = 0;  // only DR and the receive-error bits live here; THRE/TEMT come from the wire model
  std::deque<RxByte> pending_;  // read from the device, not yet through the register

  // transmitter
  int setp_ = -1;
  int baud_ = 0;
  double ct_ = 0;            // character time, microseconds
  double wire_end_ = -1e18;  // when the last byte handed over leaves the wire
};

}  // namespace okavin
