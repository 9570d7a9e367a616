#pragma once
// The commands: each runs one node operation, the very code that the console's menu runs, without a
// terminal (operations/runner.hpp), and turns what it found into lines for people, JSON objects or
// CSV rows (app/command_output.hpp) and the exit status.
#include "app/command_output.hpp"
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

// Runs the checked command on `serial`: opens the port, begins as the console does (initialise,
// start-up frame), runs the operation. Returns the exit status. A stop request (link/stop.hpp) ends
// it between two serial calls with ProgramExit, as it ends the console.
int run_command(const Options& options, SerialService& serial, Clock& clock, CommandOutput& output);

}  // namespace okavin
