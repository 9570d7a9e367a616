#pragma once
// The commands: each runs one node operation, the very code that the console's menu runs, on a
// screen nobody sees and with its operands typed in as keys at the operation's own prompts. What the
// operation found comes back through its Report and becomes lines for people, JSON objects or CSV
// rows, and the exit status.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// True for the name of a command.
bool is_command(std::string_view name);
// Checks the operands and options of `options.command`: the message of a usage error, or none.
std::optional<std::string> check_command(const Options& options);
// The lines of --help that list the commands.
extern const char* const kCommandsHelp;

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
