#pragma once
// The stop request: how Ctrl+C, a signal or the program itself ends the console promptly from
// wherever it is. Anyone may raise it; raising is async-signal-safe. The console takes it between two
// serial calls (the Platform throws ProgramExit with its status there), so the program never ends in
// the middle of a call and every device is put back on the way out.
//
// Every wait that can last longer than a slice (a receive time-out, a device that does not take a
// byte, a connect, a pause) is cut into slices of at most kStopSlice, and before each slice it asks
// stop_pending(). That also runs the poller which the console installs around every serial call to
// look at the keyboard, so a Ctrl+C typed during a two-second receive time-out is seen within a slice.
//
// Use from the app layer: install_stop_signals() makes SIGINT, SIGTERM and SIGHUP stop requests, for
// the console and the commands alike; a loop of its own (a script between frames) asks
// stop_requested() and ends with take_stop()'s status.
#include <optional>

#include "base/clock.hpp"

namespace okavin {

inline constexpr Micros kStopSlice = 50'000;

// Raises the request with the exit status the program is to end with; when several come, the first
// one's status stays. Safe in a signal handler.
void request_stop(int status) noexcept;
// The pending request's status, without polling anything.
std::optional<int> stop_requested() noexcept;
// Takes the pending request away (the caller is about to act on it) and gives its status.
std::optional<int> take_stop() noexcept;

// Installs, for its lifetime and on the calling thread only, a function that looks without waiting
// for a stop nobody has raised yet (a Ctrl+C waiting on the keyboard) and raises it. Scopes nest: the
// one before comes back after.
class StopPoller {
 public:
  using Fn = void (*)(void* context);
  StopPoller(Fn fn, void* context) noexcept;
  ~StopPoller();
  StopPoller(const StopPoller&) = delete;
  StopPoller& operator=(const StopPoller&) = delete;

 private:
  Fn previous_fn_;
  void* previous_context_;
};

// Runs the installed poller, if any, then tells whether a stop is pending. Called between the slices
// of every long wait.
bool stop_pending();

// The end of the next slice of a wait that runs until `deadline`.
Micros slice_end(const Clock& clock, Micros deadline);

// Sleeps until `deadline` slice by slice; false when a stop cut the sleep short.
bool sleep_unless_stopped(Clock& clock, Micros deadline);

// From now on `sig` raises a stop with `status` instead of ending the program on the spot. The same
// signal once more while that stop is still pending ends the program at once, devices restored: a
// way out even if something were to wait without slices.
void raise_stop_on_signal(int sig, int status);

// The programs' one signal policy: SIGINT (with `sigint_status`), SIGTERM and SIGHUP (128 + the
// signal) each raise a stop, taken between two serial calls; a signal while a stop is pending ends
// the program at once, devices restored. SIGQUIT ends it at once that way; SIGPIPE is ignored.
void install_stop_signals(int sigint_status);

}  // namespace okavin
