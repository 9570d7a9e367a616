#include "app/options.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/serve_options.hpp"

namespace okavin {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: okavin%s\n"
               "              [--log FILE] [--help] [--version]\n"
               "       okavin COMMAND [OPERANDS] [--port 1|2] [--baud RATE] [--json] [device options]\n"
               "       okavin serve [options] [device options]   (okavin serve --help)\n",
               kDeviceUsage);
}

constexpr const char* kAbout =
    "Operator's console for a bus of counter-and-relay nodes on one serial line.\n"
    "\n"
    "At start-up the console asks for the serial port (1 or 2) and the baud rate.\n"
    "Port answer 1 opens the --com1 device, any other number the --com2 device.\n"
    "\n"
    "Options:\n";

constexpr const char* kGeneralHelp =
    "  --log FILE       the console appends a CSV row per Polling data refresh pass to FILE\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n";

constexpr const char* kExitHelp =
    "\n"
    "Exit status of the console:\n"
    "  0    left with menu key 0\n"
    "  1    two keys other than Enter at the Enter prompt, or Ctrl+C / SIGINT; also when\n"
    "       standard input or output is not a terminal\n"
    "  2    a usage error on the command line\n"
    "  129  SIGHUP, 131 SIGQUIT, 143 SIGTERM (128 + the signal number)\n"
    "Exit status of a command:\n"
    "  0    the node answered (scan and poll: the operation ran to its end, every verdict\n"
    "       judged)\n"
    "  1    the device cannot be opened, or went away during the command; a result could not\n"
    "       be written; the line echoes otherwise than --echo says\n"
    "  2    a usage error, or a --csv file that cannot be written\n"
    "  3    the node did not answer (\"Not connect:\" at the console), on a quiet line\n"
    "  4    a verdict could not be judged: its probe did not go out on a quiet line\n"
    "  130  Ctrl+C / SIGINT, 143 SIGTERM, 129 SIGHUP: stopped between frames\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "okavin: %s\n", message.c_str());
  print_usage(stderr);
  return kUsageError;
}

}  // namespace

std::optional<int> parse_options(int argc, char** argv, Options& options) {
  ArgReader args(argc, argv);
  // The service has options of its own.
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    args.next();
    options.command = "serve";
    return parse_serve_options(args, options.serve, options.device);
  }
  std::string command_option;  // the first option given that only a command takes
  bool only_operands = false;  // after "--"
  while (!args.done()) {
    const std::string_view arg = args.next();
    // A word is an operand unless it looks like an option; "-1" is a number, as at the prompts.
    const bool option = arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
    if (only_operands || !option) {
      if (options.command.empty() && !only_operands) {
        if (!is_command(arg)) return usage_error("unknown command " + std::string(arg));
        options.command = arg;
      } else {
        if (options.command.empty()) return usage_error("operands need a command");
        options.operands.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      std::fputs(kAbout, stdout);
      std::fputs(kDeviceHelp, stdout);
      std::fputs(kGeneralHelp, stdout);
      std::fputs(kCommandsHelp, stdout);
      std::fputs(kExitHelp, stdout);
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
    if (arg == "--log") {
      const auto path = args.value();
      if (!path) return usage_error("--log needs a file name");
      options.log = *path;
      continue;
    }
    if (command_option.empty()) command_option = arg;
    if (arg == "--port") {
      const auto port = decimal(args.value(), 1, 2);
      if (!port) return usage_error("--port takes 1 or 2");
      options.port = static_cast<int>(*port);
    } else if (arg == "--baud") {
      const auto baud = decimal(args.value(), 1200, 9600);
      if (!baud || (*baud != 1200 && *baud != 2400 && *baud != 4800 && *baud != 9600))
        return usage_error("--baud takes 1200, 2400, 4800 or 9600");
      options.baud = static_cast<int>(*baud);
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--csv") {
      const auto path = args.value();
      if (!path) return usage_error("--csv needs a file name, or - for standard output");
      options.csv = *path;
    } else if (arg == "--retries") {
      const auto n = decimal(args.value(), 0, 10);
      if (!n) return usage_error("--retries takes a number from 0 to 10");
      options.retries = static_cast<int>(*n);
    } else if (arg == "--passes") {
      const auto n = decimal(args.value(), 1, 1'000'000);
      if (!n) return usage_error("--passes takes a number from 1 to 1000000");
      options.passes = *n;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (const auto clash = check_device_options(options.device)) return usage_error(*clash);
  if (options.command.empty()) {
    if (!command_option.empty())
      return usage_error(command_option + " is for the commands (see okavin --help)");
    return std::nullopt;
  }
  if (!options.log.empty())
    return usage_error("--log is for the console; poll writes its readings with --csv");
  if (const auto problem = check_command(options)) return usage_error(*problem);
  return std::nullopt;
}

}  // namespace okavin
