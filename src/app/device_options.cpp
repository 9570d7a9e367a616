#include "app/device_options.hpp"

#include <algorithm>

#include "link/printable.hpp"

namespace okavin {

std::optional<long> decimal(const std::optional<std::string>& text, long low, long high) {
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

const char* const kDeviceUsage =
    " [--com1 DEV] [--com2 DEV] [--demo] [--echo] [--rs485[=LIST]]\n"
    "              [--rx-timeout MS] [--trace FILE] [--fixed-pauses]";

const char* const kDeviceHelp =
    "  --com1 DEV       device for port 1 (default /dev/ttyS0)\n"
    "  --com2 DEV       device for port 2 (default /dev/ttyS1)\n"
    "                   DEV is a tty path (/dev/ttyUSB0, a pty), or a serial device server:\n"
    "                   rfc2217:HOST:PORT, telnet with com port control (RFC 2217), sets the\n"
    "                   baud rate chosen at start-up on the server's port; tcp:HOST:PORT, a\n"
    "                   raw TCP stream, leaves the rate to the server's own setting\n"
    "                   (IPv6 addresses in brackets: rfc2217:[::1]:2000)\n"
    "  --demo           both ports lead to a built-in simulated node bus (nodes 01 to 0C\n"
    "                   and 1B) through a pseudo-terminal\n"
    "  --echo           the bus adapter hears its own sending (an RS-485 adapter with its\n"
    "                   receiver always on): every byte sent is expected back and taken off\n"
    "                   the line; with --demo the demo bus echoes too\n"
    "  --rs485[=LIST]   put a tty device into the kernel's RS-485 mode, RTS switching the\n"
    "                   transceiver around each byte sent; LIST, comma-separated:\n"
    "                     rts-on-send=high|low  RTS while sending, the other level after\n"
    "                                           (default high)\n"
    "                     delay-before=MS       0 to 100 ms before sending (default 0)\n"
    "                     delay-after=MS        0 to 100 ms after sending (default 0)\n"
    "                     rx-during-tx          keep the receiver on while sending; the\n"
    "                                           console then hears itself: add --echo\n"
    "                   the device's previous RS-485 settings are put back at the end\n"
    "  --rx-timeout MS  receive time-out of the serial service in milliseconds, 1 to 60000\n"
    "                   (default 100)\n"
    "  --trace FILE     append one line per frame and per receive run to FILE\n"
    "  --fixed-pauses   every pause between frames exactly its own length, as the console\n"
    "                   always had them: never longer for a reply still coming in, and no\n"
    "                   second look at a verdict that cannot be judged (at 1200 baud this\n"
    "                   leaves no node judged)\n";

Taken take_device_option(std::string_view option, ArgReader& args, DeviceOptions& out,
                         std::string& error) {
  auto fail = [&](const char* message) {
    error = message;
    return Taken::error;
  };
  if (option == "--demo") {
    out.demo = true;
  } else if (option == "--com1" || option == "--com2") {
    const auto dev = args.value();
    if (!dev) return fail(option == "--com1" ? "--com1 needs a device" : "--com2 needs a device");
    (option == "--com1" ? out.ports.com1 : out.ports.com2) = *dev;
    out.com_given = true;
  } else if (option == "--echo") {
    out.ports.echo = true;
  } else if (option == "--rs485" || option.rfind("--rs485=", 0) == 0) {
    const std::string_view list = option.substr(std::min(option.size(), sizeof "--rs485"));
    if (option.size() == sizeof "--rs485") return fail("--rs485= needs settings after the =");
    const auto settings = parse_rs485(list, error);
    if (!settings) return Taken::error;
    out.ports.rs485 = settings;
  } else if (option == "--rx-timeout") {
    const auto ms = decimal(args.value(), 1, 60000);
    if (!ms) return fail("--rx-timeout needs milliseconds from 1 to 60000");
    out.ports.rx_timeout = *ms * 1000;
  } else if (option == "--fixed-pauses") {
    out.ports.fixed_pauses = true;
  } else if (option == "--trace") {
    const auto path = args.value();
    if (!path) return fail("--trace needs a file name");
    out.ports.trace_path = *path;
  } else {
    return Taken::no;
  }
  return Taken::yes;
}

std::optional<std::string> check_device_options(const DeviceOptions& options) {
  if (options.demo && options.com_given)
    return "--demo brings its own ports; leave out --com1 and --com2";
  if (options.ports.rs485) {
    if (options.demo) return "--rs485 needs a serial port; the --demo bus is a pseudo-terminal, which has none";
    for (const std::string* dev : {&options.ports.com1, &options.ports.com2}) {
      if (dev->rfind("tcp:", 0) == 0 || dev->rfind("rfc2217:", 0) == 0)
        return "--rs485 sets a serial port of this computer; " + printable(*dev, 120) + " is a device server's";
    }
  }
  return std::nullopt;
}

}  // namespace okavin
