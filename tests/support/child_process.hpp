#pragma once
// fork() for a child that a test leaves running while it works (a simulator, a service, a device
// server): the child gets SIGTERM when the test's process ends, however that ends (a crash, a
// time-out's SIGKILL), so that nothing a test started outlives it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace okavin::test {

inline pid_t fork_child() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test had already gone
  }
  return pid;
}

}  // namespace okavin::test
