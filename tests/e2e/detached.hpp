#pragma once
// okavin run as cron, systemd or ssh without -t run it: no terminal at all, for end-to-end tests.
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

namespace okavin::e2e {

// okavin with no terminal: its own session (no controlling tty), stdin /dev/null, stdout and stderr
// collected from pipes.
struct Detached {
  explicit Detached(const std::vector<std::string>& args) {
    int o[2], e[2];
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    pid = test::fork_child();
    if (pid == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (int fd : {o[0], o[1], e[0], e[1], null}) ::close(fd);
      std::vector<char*> argv{const_cast<char*>(OKAVIN_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OKAVIN_BIN, argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out_fd = o[0];
    err_fd = e[0];
  }
  ~Detached() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  // Collects the output until the program ends; its exit status, or -1 after `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
      ::poll(p, 2, 20);
      drain(out_fd, out);
      drain(err_fd, err);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        drain(out_fd, out);
        drain(err_fd, err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  static void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  std::string out, err;
};

}  // namespace okavin::e2e
