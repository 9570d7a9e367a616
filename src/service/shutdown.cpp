#include "service/shutdown.hpp"

#include <signal.h>

#include <atomic>

#include "base/exit_guard.hpp"
#include "base/stop.hpp"

namespace okavin::service {
namespace {

std::atomic<int> signals_heard{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

void on_signal(int) {
  const int n = ++signals_heard;
  if (n == 2) request_stop(0);
  if (n >= 3) exit_from_signal(1);
}

}  // namespace

void install_shutdown_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file grown to its size limit (ulimit -f) is a write that fails, said as the store says every
  // failure, not the end of the service.
  signal(SIGXFSZ, SIG_IGN);
}

bool shutdown_requested() { return signals_heard.load() > 0; }
// Only counts, but a signal that follows it is already the second.
void request_shutdown() { ++signals_heard; }

}  // namespace okavin::service
