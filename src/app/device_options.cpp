#include "app/device_options.hpp"

namespace okavin {
namespace {

std::optional<long> parse_ms(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 60000) return std::nullopt;
  return value;
}

}  // namespace

const char* const kDeviceUsage = " [--com1 DEV] [--com2 DEV] [--demo] [--rx-timeout MS] [--trace FILE]";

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
    "  --rx-timeout MS  receive time-out of the serial service in milliseconds, 1 to 60000\n"
    "                   (default 100)\n"
    "  --trace FILE     append one line per frame and per receive run to FILE\n";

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
  } else if (option == "--rx-timeout") {
    const auto text = args.value();
    const auto ms = text ? parse_ms(*text) : std::nullopt;
    if (!ms) return fail("--rx-timeout needs milliseconds from 1 to 60000");
    out.ports.rx_timeout = *ms * 1000;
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
  return std::nullopt;
}

}  // namespace okavin
