#pragma once
// The PC serial service on Linux: two port indices, each an emulated UART over a byte transport.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "link/rs485.hpp"
#include "link/serial_service.hpp"
#include "link/transport.hpp"

namespace okavin {

class TraceFile;

struct PortOptions {
  std::string com1 = "/dev/ttyS0";  // device of port index 0: a tty path, tcp:HOST:PORT or rfc2217:HOST:PORT
  std::string com2 = "/dev/ttyS1";  // device of port index 1
  Micros rx_timeout = 100'000;      // receive time-out
  std::string trace_path;           // --trace FILE, empty when off
  bool echo = false;                // --echo: the adapter hears its own sending; take it off the line
  // The trace file already opened (TraceFile::open) for trace_path; when null, the serial service
  // opens trace_path itself and tells a failure at the first open().
  std::shared_ptr<TraceFile> trace_file;
  std::optional<Rs485Settings> rs485;  // --rs485: the kernel's RS-485 mode on a tty device
  // --fixed-pauses: every pause exactly its own length, never extended for a reply still coming in.
  bool fixed_pauses = false;
  // --hand-over MS: how long the device may hold a byte back before handing it over; unset, the
  // port learns it from what the device hands over at once.
  std::optional<Micros> hand_over;
};

// Opens the device named `device`; on failure returns null and sets `error` to a line for the operator.
using TransportFactory =
    std::function<std::unique_ptr<Transport>(const std::string& device, std::string& error)>;

// The factory for real devices: tty paths, tcp:HOST:PORT and rfc2217:HOST:PORT. A tty that another
// program holds is tried again for up to `lock_wait`.
TransportFactory device_factory(Clock& clock, Micros lock_wait = 0);

std::unique_ptr<SerialLine> make_bios_serial(const PortOptions& options, Clock& clock,
                                                TransportFactory factory);

}  // namespace okavin
