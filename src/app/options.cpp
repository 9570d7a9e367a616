#include "app/options.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace okavin {
namespace {

constexpr const char* kUsage =
    "usage: okavin [--com1 DEV] [--com2 DEV] [--demo] [--rx-timeout MS] [--trace FILE]\n"
    "              [--help] [--version]\n";

constexpr const char* kHelp =
    "Operator's console for a bus of counter-and-relay nodes on one serial line.\n"
    "\n"
    "At start-up the console asks for the serial port (1 or 2) and the baud rate.\n"
    "Port answer 1 opens the --com1 device, any other number the --com2 device.\n"
    "\n"
    "Options:\n"
    "  --com1 DEV       device for port 1 (default /dev/ttyS0)\n"
    "  --com2 DEV       device for port 2 (default /dev/ttyS1)\n"
    "                   DEV is a tty path (/dev/ttyUSB0, a pty) or tcp:HOST:PORT, a raw\n"
    "                   TCP stream to a serial device server; with tcp: the baud rate is\n"
    "                   the device server's own setting, the one chosen at start-up is not\n"
    "                   applied to the line\n"
    "  --demo           both ports lead to a built-in simulated node bus (nodes 01 to 0C\n"
    "                   and 1B) through a pseudo-terminal\n"
    "  --rx-timeout MS  receive time-out of the serial service in milliseconds, 1 to 60000\n"
    "                   (default 100)\n"
    "  --trace FILE     append one line per frame and per receive run to FILE\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    left with menu key 0\n"
    "  1    two keys other than Enter at the Enter prompt, or Ctrl+C / SIGINT; also when\n"
    "       standard input or output is not a terminal\n"
    "  2    a usage error on the command line\n"
    "  129  SIGHUP, 143 SIGTERM (128 + the signal number)\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "okavin: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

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

std::optional<int> parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("okavin %s\n", OKAVIN_VERSION);
      return 0;
    }
    if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--com1" || arg == "--com2") {
      std::string& dev = arg == "--com1" ? options.ports.com1 : options.ports.com2;
      if (!value(dev)) return usage_error(std::string(arg) + " needs a device");
      options.com_given = true;
    } else if (arg == "--rx-timeout") {
      std::string text;
      const auto ms = value(text) ? parse_ms(text) : std::nullopt;
      if (!ms) return usage_error("--rx-timeout needs milliseconds from 1 to 60000");
      options.ports.rx_timeout = *ms * 1000;
    } else if (arg == "--trace") {
      if (!value(options.ports.trace_path)) return usage_error("--trace needs a file name");
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (options.demo && options.com_given)
    return usage_error("--demo brings its own ports; leave out --com1 and --com2");
  return std::nullopt;
}

}  // namespace okavin
