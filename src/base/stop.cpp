#include "base/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/exit_guard.hpp"
#include "base/exit_status.hpp"

namespace okavin {
namespace {

constexpr int kNone = -1;
std::atomic<int> requested{kNone};
static_assert(std::atomic<int>::is_always_lock_free, "raised from signal handlers");

// Each thread its own poller: the service's bus master and its pollers make serial calls on threads
// of their own, each through a Platform of its own, so one thread's scope never installs or removes
// another's.
thread_local StopPoller::Fn poller_fn = nullptr;
thread_local void* poller_context = nullptr;
thread_local bool polling = false;  // a poller that waits on something which asks again must not recurse

constexpr int kMaxSignal = 65;
volatile sig_atomic_t status_of_signal[kMaxSignal] = {};

void on_stop_signal(int sig) {
  const int status = sig > 0 && sig < kMaxSignal ? status_of_signal[sig] : signal_status(sig);
  // Any pending stop counts here, not just one raised by the same signal.
  if (requested.load() != kNone) exit_from_signal(status);
  request_stop(status);
}

}  // namespace

void request_stop(int status) noexcept {
  int none = kNone;
  // The exchange succeeds only while kNone is stored, which keeps the first status.
  requested.compare_exchange_strong(none, status);
}

std::optional<int> stop_requested() noexcept {
  const int s = requested.load();
  if (s == kNone) return std::nullopt;
  return s;
}

std::optional<int> take_stop() noexcept {
  // Reading and clearing in one step means a signal arriving in between cannot be lost.
  const int s = requested.exchange(kNone);
  if (s == kNone) return std::nullopt;
  return s;
}

// Scopes must end in the reverse order of their start, since each restores the poller it found.
StopPoller::StopPoller(Fn fn, void* context) noexcept
    : previous_fn_(poller_fn), previous_context_(poller_context) {
  poller_fn = fn;
  poller_context = context;
}

StopPoller::~StopPoller() {
  poller_fn = previous_fn_;
  poller_context = previous_context_;
}

bool stop_pending() {
  if (poller_fn && !polling) {
    // The destructor clears the flag even if the poller throws.
    struct Busy {
      Busy() { polling = true; }
      ~Busy() { polling = false; }
    } busy;
    poller_fn(poller_context);
  }
  return requested.load() != kNone;
}

Micros slice_end(const Clock& clock, Micros deadline) {
  // With 120 ms left, successive slices end after 50, 100 and 120 ms.
  return std::min(deadline, clock.now() + kStopSlice);
}

bool sleep_unless_stopped(Clock& clock, Micros deadline) {
  while (clock.now() < deadline) {
    if (stop_pending()) return false;
    clock.sleep_until(slice_end(clock, deadline));
  }
  return true;
}

void raise_stop_on_signal(int sig, int status) {
  if (sig <= 0 || sig >= kMaxSignal) return;
  // Stored before the handler is installed, so the first signal already finds its status.
  status_of_signal[sig] = status;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void install_stop_signals(int sigint_status) {
  install_exit_signals(sigint_status);  // SIGQUIT's way out, SIGPIPE ignored
  raise_stop_on_signal(SIGINT, sigint_status);
  for (int sig : {SIGTERM, SIGHUP}) raise_stop_on_signal(sig, signal_status(sig));
}

}  // namespace okavin
