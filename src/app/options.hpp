#pragma once
// The command line: the interactive console (no command) or one of the commands, the options of
// each in one table, from which the parsing, --help, each command's own help, the usage lines and the
// shell completion's list are made. The device options come from device_options.hpp, for the console
// and the commands alike.
#include <optional>
#include <string>
#include <vector>

#include "app/device_options.hpp"
#include "base/exit_status.hpp"
#include "service/serve_settings.hpp"

namespace okavin {

struct Options {
  DeviceOptions device;
  std::string log;    // --log FILE: the console's Polling data rows as CSV
  long log_every = 0;  // --log-every SECONDS: at most a row that often; 0: a row per refresh pass

  // A command; empty for the interactive console.
  std::string command;
  std::vector<std::string> operands;
  int port = 1;       // --port 1|2: the --com1 or the --com2 device
  int baud = 9600;    // --baud
  bool json = false;  // --json
  std::string csv;    // --csv FILE (poll)
  long passes = 1;    // --passes N (poll)
  int retries = kDefaultRetries;  // --retries N: more looks at a verdict that could not be judged
  long wait = 0;      // --wait SECONDS: how long a port locked by another program is tried again

  service::ServeSettings serve;  // okavin serve
};

// Fills `options` from argv. Returns an exit status when the program should end right away (help,
// version, usage error: the message is already printed).
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace okavin
