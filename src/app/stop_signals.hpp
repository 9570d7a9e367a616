#pragma once
// How a command stops on SIGINT, SIGTERM or SIGHUP: the handler only notes the signal, and the
// command leaves at its next wait (a pause or a receive, always between frames) with 128 + the
// signal's number, through the normal way out that puts the device back. A second signal while the
// first is pending ends the program at once, the devices restored by the exit guard.
namespace okavin {

void install_stop_signals();
// 128 + the signal that asked the command to stop, or 0.
int stop_status();

}  // namespace okavin
