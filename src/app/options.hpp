#pragma once
// The command line: the interactive console (no command) or one of the commands, the options of
// each, their parsing and the texts of --help and a usage error. The device options are parsed by the
// shared parser of device_options.hpp, for the console and the commands alike.
#include <optional>
#include <string>
#include <vector>

#include "app/device_options.hpp"
#include "service/serve.hpp"

namespace okavin {

inline constexpr int kUsageError = 2;

struct Options {
  DeviceOptions device;
  std::string log;  // --log FILE: the console's Polling data rows as CSV

  // A command; empty for the interactive console.
  std::string command;
  std::vector<std::string> operands;
  int port = 1;       // --port 1|2: the --com1 or the --com2 device
  int baud = 9600;    // --baud
  bool json = false;  // --json
  std::string csv;    // --csv FILE (poll)
  long passes = 1;    // --passes N (poll)
  int retries = 2;    // --retries N: more looks at a verdict that could not be judged

  service::ServeSettings serve;  // okavin serve
};

// Fills `options` from argv. Returns an exit status when the program should end right away (help,
// version, usage error: the message is already printed).
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace okavin
