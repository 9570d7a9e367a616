#pragma once
// okavin-nodes run as a child process with its standard output and error on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace okavin::test {

using Steady = std::chrono::steady_clock;

// Reads what `fd` offers until `done` says so or 5 s pass.
template <class Done>
void read_until(int fd, std::string& into, Done done) {
  const auto end = Steady::now() + std::chrono::seconds(5);
  while (!done(into) && Steady::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

struct NodesProcess {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdout_text, stderr_text;

  explicit NodesProcess(std::vector<std::string> args) {
    int o[2], e[2];
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    pid = fork_child();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      close(o[0]);
      close(e[0]);
      std::vector<char*> argv{const_cast<char*>(OKAVIN_NODES_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(OKAVIN_NODES_BIN, argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  std::string first_line() {
    read_until(out, stdout_text, [](const std::string& s) { return s.find('\n') != std::string::npos; });
    return stdout_text.substr(0, stdout_text.find('\n'));
  }
  // Exit status, or -1 when it did not end within 5 s.
  int wait_exit() {
    const auto end = Steady::now() + std::chrono::seconds(5);
    int status = 0;
    while (Steady::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        read_until(err, stderr_text, [](const std::string&) { return false; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }
  // Asked to end first, so that it removes its link: a link left behind names a pty whose number a
  // later simulator may be given, and a later test whose pid is this one's would find it.
  ~NodesProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (wait_exit() < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    close(out);
    close(err);
  }
};

}  // namespace okavin::test
