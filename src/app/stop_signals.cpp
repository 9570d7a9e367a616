/*
 * The handler and stop_status() share one flag: zero means no request, SIGINT stores 130, and a
 * nonzero value tells the handler that the signal now arriving is the second.
 */
#include "app/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include "link/exit_guard.hpp"

namespace okavin {
namespace {

volatile sig_atomic_t pending = 0;

void on_stop_signal(int sig) {
  if (pending) {
    restore_all();
    _exit(128 + sig);
  }
  pending = 128 + sig;
}

}  // namespace

void install_stop_signals() {
  install_exit_signals(128 + SIGINT);  // SIGQUIT and SIGPIPE as everywhere else
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stop_status() { return pending; }

}  // namespace okavin
