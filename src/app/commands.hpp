#pragma once
// The commands: each runs one node operation, the very code that the console's menu runs, on a
// screen nobody sees and with its operands typed in as keys at the operation's own prompts. What the
// operation found comes back through its Report and becomes lines for people, JSON objects or CSV
// rows, and the exit status.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_log.hpp"
#include "app/options.hpp"
#include "link/clock.hpp"
#include "link/serial_service.hpp"

namespace okavin {

inline constexpr int kExitDone = 0;        // answered; scan and poll: ran to their end
inline constexpr int kExitDeviceFault = 1; // the device cannot be opened, or went away
inline constexpr int kExitNoAnswer = 3;    // "Not connect:" at the console
// A verdict could not be judged: its probe did not go out on a quiet line (bytes came in meanwhile,
// a line error), so neither 0 nor 3 can be vouched for. 0 and 3 only ever mean a verdict that stands.
inline constexpr int kExitNotJudged = 4;

// The command that starts the service instead of running one operation.
inline constexpr const char* kServeCommand = "serve";

// True for the name of a command.
bool is_command(std::string_view name);
// The commands' names, in the order of the help.
std::vector<std::string> command_names();
// Checks the operands and options of `options.command`: the message of a usage error, or none. The
// operands are left as the command types them at the prompts (relay's status as on or off).
std::optional<std::string> check_command(Options& options);
// A node address as the operation's prompt takes it (hexadecimal), as its frames carry it.
std::optional<int> node_address(std::string_view text);
// The node address a checked command names, as its frames carry it; none for scan.
std::optional<int> command_address(const Options& options);

// "poll ADDR": the command and its operands as the usage names them ("help [COMMAND]" for help);
// empty for a name that is no command.
std::string command_syntax(std::string_view name);
// What the command's own help says of it, a few lines.
std::string command_about(std::string_view name);
// The lines of --help that list the commands.
std::string commands_help();
// The lines of the shell completion's list that name the commands and the words their operands take:
// "command NAME", "operand NAME POSITION WORD..." (@commands for the names of the commands).
std::string command_completion_lines();

// Where a command's results and signs of life go.
struct CommandOutput {
  std::FILE* out = stdout;        // results: lines or JSON objects, one flushed at a time
  std::FILE* err = stderr;        // failures
  std::FILE* progress = nullptr;  // scan's progress line (a terminal's stderr), or none
  CsvLog* csv = nullptr;          // poll --csv
  std::string failure;            // the first result that could not be written (a closed pipe)
};

// Runs the checked command on `serial`: opens the port, begins as the console does (initialise,
// start-up frame), runs the operation. Returns the exit status. A stop request (link/stop.hpp) ends
// it between two serial calls with ProgramExit, as it ends the console.
int run_command(const Options& options, SerialService& serial, Clock& clock, CommandOutput& output);

}  // namespace okavin
