#pragma once
// The byte transport under the emulated serial port: a tty, a TCP stream to a serial device server, or
// an in-process simulated bus. It moves bytes; all UART behaviour (registers, status bits, pacing)
// lives above it in the emulated port.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/line_settings.hpp"
#include "protocol/line_status.hpp"

namespace okavin {

// How much later than its last bit a pty or a USB adapter at low latency hands a byte over.
inline constexpr Micros kHandOverDelay = 2'000;

// One received byte with the line errors the device reported for it (line-status bit values:
// 0x02 overrun: the device lost bytes before this one; 0x04 parity, 0x08 framing, 0x10 break).
struct RxByte {
  std::uint8_t value = 0;
  std::uint8_t errors = 0;
  // When the byte arrived, if the device knows (a simulated line does); 0 when it does not, and the
  // byte is taken to have arrived when it was read.
  Micros at = 0;
};

// gone: the device has vanished (the port closes it and looks for it again). reconnecting: it went
// away, and the transport is connecting again by itself (tcp:), so the port keeps it.
enum class IoResult { ok, timeout, gone, reconnecting };

// The most the program holds of what a device sent and the port has not yet taken, and the most it
// reads from a device in one go: a few kilobytes, so that a flooding peer cannot fill memory. What
// does not fit is lost with an overrun, as it would be at the PC's one-byte register.
inline constexpr std::size_t kPendingBytes = 4096;

struct Rs485Settings;

// What happened to a device that the results of the calls do not tell (a stream lost, made again),
// in a few words for the trace.
using LinkNotes = std::function<void(const std::string& what)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // 8 data bits, no parity, 1 stop bit at `baud`; a transport without a rate of its own ignores it.
  virtual void set_rate(int baud) = 0;
  // The whole format of a parameter byte. A transport that keeps 8N1 (a tty, the simulated bus) takes
  // only the rate from it.
  virtual void set_format(const LineFormat& format) { set_rate(format.baud); }
  // Hands one byte to the device, waiting no later than `deadline` if the device is full.
  virtual IoResult write_byte(std::uint8_t byte, Micros deadline) = 0;
  // Appends bytes that have arrived by now, at most `max` of them, taken from the device in one read
  // of no more than that. Never blocks. `gone` when the device has vanished.
  virtual IoResult read_ready(std::vector<RxByte>& out, std::size_t max) = 0;
  // Blocks until a byte can be read or `deadline` passes; true when a byte (or a hang-up) is there.
  virtual bool wait_readable(Micros deadline) = 0;
  // The PC modem-status register's line bits (protocol/line_status.hpp: CTS, DSR, RI, DCD); 0 if unknown.
  virtual std::uint8_t modem_status() = 0;
  // Puts the port into the kernel's RS-485 mode until the transport is closed. Empty on success,
  // otherwise the reason for the operator (without the device name).
  virtual std::string set_rs485(const Rs485Settings&) { return "no RS-485 mode on this kind of device"; }
  // An operation starts: a transport that is connecting again by itself (tcp:) tries at once.
  virtual void retry_now() {}
  // How much later than its last bit the program may learn of a byte that came in, at the character
  // time given: bytes of one reply, sent back to back, are seen at most a character time plus this
  // apart. A pty, or a USB adapter at low latency, hands bytes over within a couple of milliseconds,
  // scheduling included; a device that stamps each byte with its arrival, not at all.
  virtual Micros arrival_delay(Micros /*char_time*/) const { return kHandOverDelay; }
  // Where to tell such events; a transport with none to tell ignores it.
  virtual void tell_link_events(LinkNotes /*notes*/) {}  // NOLINT(performance-unnecessary-value-param): a sink, moved from where it is kept
};

}  // namespace okavin
