#pragma once
// Every exit status the programs end with, in one place, and ProgramExit, which carries one out of
// wherever the program waits (main catches it).
namespace okavin {

// The console
inline constexpr int kExitMenu = 0;    // menu key "0"
inline constexpr int kExitWarned = 1;  // a second key other than Enter after the warning (and Ctrl+C)
inline constexpr int kExitNoTerminal = 1;  // no terminal to take over

// The commands (and the service and the simulator where they fail the same way)
inline constexpr int kExitDone = 0;         // answered; scan and poll: ran to their end
// The device cannot be opened, or went away (the service and the simulator: whatever keeps them from
// starting or serving).
inline constexpr int kExitDeviceFault = 1;
inline constexpr int kUsageError = 2;       // a bad command line, or a setting refused at start
inline constexpr int kExitNoAnswer = 3;     // "Not connect:" at the console
// A verdict could not be judged: its probe did not go out on a quiet line (bytes came in meanwhile,
// a line error), so neither 0 nor 3 can be vouched for. 0 and 3 only ever mean a verdict that stands.
inline constexpr int kExitNotJudged = 4;

// A program ended by a signal: 128 + the signal number, as the shell reports it.
constexpr int signal_status(int signal_number) { return 128 + signal_number; }
constexpr bool ended_by_signal(int status) { return status > signal_status(0); }

struct ProgramExit {
  int status;
};

}  // namespace okavin
