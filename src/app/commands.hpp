#pragma once
// The commands: each runs one node operation, the very code that the console's menu runs, without a
// terminal (operations/runner.hpp), and turns what it found into lines for people, JSON objects or
// CSV rows (app/command_output.hpp) and the exit status.
#include "app/command_output.hpp"
#include "app/options.hpp"
#include "base/clock.hpp"
#include "base/exit_status.hpp"
#include "link/serial_service.hpp"

namespace okavin {

// Runs the checked command on `serial`: opens the port, begins as the console does (initialise,
// start-up frame), runs the operation. Returns the exit status. A stop request (base/stop.hpp) ends
// it between two serial calls with ProgramExit, as it ends the console.
int run_command(const Options& options, SerialLine& serial, Clock& clock, CommandOutput& output);

}  // namespace okavin
