#pragma once
// Children a test leaves running while it works (a simulator, a service, a device server, a broker):
// fork_child() gives the child SIGTERM when the test's process ends, however that ends (a crash, a
// time-out's SIGKILL), so that nothing a test started outlives it. ChildProcess runs a program so,
// in its own session, standard input /dev/null, standard output and error on one pipe that a thread
// keeps drained (a talkative child never blocks on a full pipe), ended and reaped on every way out.
// Every pipe to a child is made close-on-exec: a child that another thread starts at the same moment
// would otherwise hold its writing end too, and the reader waiting for the end of the first child's
// output would wait for the end of that other one.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// In a forked child: runs argv[0], found on PATH, or ends the child with 127.
[[noreturn]] inline void exec_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork_child();
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      exec_program(argv);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~ChildProcess() {
    end(SIGTERM);
    reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // All it wrote so far.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits until `done(text())` or `limit` passes; true when done.
  template <class Done>
  bool wait_for(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(text())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Sends `sig` and reaps it (its pipe then ends, and the reader with it).
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

}  // namespace okavin::test
