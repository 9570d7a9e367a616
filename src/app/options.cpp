#include "app/options.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace okavin {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: okavin%s\n              [--help] [--version]\n", kDeviceUsage);
}

constexpr const char* kAbout =
    "Operator's console for a bus of counter-and-relay nodes on one serial line.\n"
    "\n"
    "At start-up the console asks for the serial port (1 or 2) and the baud rate.\n"
    "Port answer 1 opens the --com1 device, any other number the --com2 device.\n"
    "\n"
    "Options:\n";

constexpr const char* kGeneralHelp =
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    left with menu key 0\n"
    "  1    two keys other than Enter at the Enter prompt, or Ctrl+C / SIGINT; also when\n"
    "       standard input or output is not a terminal\n"
    "  2    a usage error on the command line\n"
    "  129  SIGHUP, 131 SIGQUIT, 143 SIGTERM (128 + the signal number)\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "okavin: %s\n", message.c_str());
  print_usage(stderr);
  return kUsageError;
}

}  // namespace

std::optional<int> parse_options(int argc, char** argv, Options& options) {
  ArgReader args(argc, argv);
  while (!args.done()) {
    const std::string_view arg = args.next();
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      std::fputs(kAbout, stdout);
      std::fputs(kDeviceHelp, stdout);
      std::fputs(kGeneralHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("okavin %s\n", OKAVIN_VERSION);
      return 0;
    }
    std::string error;
    switch (take_device_option(arg, args, options.device, error)) {
      case Taken::yes: continue;
      case Taken::error: return usage_error(error);
      case Taken::no: break;
    }
    return usage_error("unknown option " + std::string(arg));
  }
  if (const auto clash = check_device_options(options.device)) return usage_error(*clash);
  return std::nullopt;
}

}  // namespace okavin
