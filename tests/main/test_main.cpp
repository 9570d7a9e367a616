// The main of every test program. Besides GoogleTest's own flags it takes
// --okavin-realtime-suites=FILE, which writes the program's real-time suites there, one a line, for
// ctest's labels (the build runs it after linking). While a test whose fixture is not real-time runs,
// the calls that wait on the real clock or start a process fail it: sleeping, a poll, select or epoll
// wait with a time-out, fork, posix_spawn, system, popen.
#include <cxxabi.h>
#include <dlfcn.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/realtime.hpp"

namespace okavin::test {
namespace {

std::set<std::string>& realtime_suites() {
  static std::set<std::string> suites;
  return suites;
}

// The suite part of a test's suite name: "Demo/OperationsOnDemo" is the suite OperationsOnDemo.
std::string base_suite(const char* suite) {
  const char* slash = std::strrchr(suite, '/');
  return slash ? slash + 1 : suite;
}

// Set while a test whose fixture is not real-time runs.
std::atomic<bool> watching{false};
std::atomic<bool> told{false};

void waited(const char* call) {
  if (!watching.load() || told.exchange(true)) return;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ADD_FAILURE() << call << ": " << (test ? test->test_suite_name() : "this test")
                << " waits on the real clock (or starts a process): derive its fixture from "
                   "okavin::test::RealTime (tests/support/realtime.hpp), so that it runs as a real-time test";
}

class RealClockWatch : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    told = false;
    watching = realtime_suites().count(base_suite(test.test_suite_name())) == 0;
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watching = false; }
};

template <class F>
F* next(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

bool register_realtime_suite(const std::type_info& fixture) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(fixture.name(), nullptr, nullptr, &status),
                                                  &std::free);
  std::string suite = status == 0 && name ? name.get() : fixture.name();
  const auto colons = suite.rfind("::");
  if (colons != std::string::npos) suite.erase(0, colons + 2);
  realtime_suites().insert(suite);
  return true;
}

}  // namespace okavin::test

using okavin::test::next;
using okavin::test::waited;

namespace {

// posix_spawn and posix_spawnp, watched and passed on.
int spawn_watched(const char* name, pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                    char* const[], char* const[]);
  waited(name);
  return next<Spawn>(name)(pid, program, actions, attributes, argv, envp);
}

}  // namespace

// The calls that wait on the real clock or start a process, watched on their way to the C library.
extern "C" {

int nanosleep(const timespec* request, timespec* remaining) {
  waited("nanosleep");
  static auto* const real = next<int(const timespec*, timespec*)>("nanosleep");
  return real(request, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
  waited("clock_nanosleep");
  static auto* const real = next<int(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  return real(clock, flags, request, remaining);
}
int usleep(useconds_t micros) {
  waited("usleep");
  static auto* const real = next<int(useconds_t)>("usleep");
  return real(micros);
}
unsigned sleep(unsigned seconds) {
  waited("sleep");
  static auto* const real = next<unsigned(unsigned)>("sleep");
  return real(seconds);
}
int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (timeout_ms != 0) waited("poll with a time-out");
  static auto* const real = next<int(pollfd*, nfds_t, int)>("poll");
  return real(fds, count, timeout_ms);
}
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  if (!timeout || timeout->tv_sec || timeout->tv_nsec) waited("ppoll with a time-out");
  static auto* const real = next<int(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
  return real(fds, count, timeout, mask);
}
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  if (!timeout || timeout->tv_sec || timeout->tv_usec) waited("select with a time-out");
  static auto* const real = next<int(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
  return real(n, r, w, e, timeout);
}
int epoll_wait(int fd, epoll_event* events, int count, int timeout_ms) {
  if (timeout_ms != 0) waited("epoll_wait with a time-out");
  static auto* const real = next<int(int, epoll_event*, int, int)>("epoll_wait");
  return real(fd, events, count, timeout_ms);
}
pid_t fork() {
  waited("fork");
  static auto* const real = next<pid_t()>("fork");
  return real();
}
pid_t forkpty(int* master, char* name, const termios* settings, const winsize* size) {
  waited("forkpty");
  static auto* const real = next<pid_t(int*, char*, const termios*, const winsize*)>("forkpty");
  return real(master, name, settings, size);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return spawn_watched("posix_spawn", pid, path, actions, attributes, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return spawn_watched("posix_spawnp", pid, file, actions, attributes, argv, envp);
}
int system(const char* command) {
  if (command) waited("system");
  static auto* const real = next<int(const char*)>("system");
  return real(command);
}
FILE* popen(const char* command, const char* mode) {
  waited("popen");
  static auto* const real = next<FILE*(const char*, const char*)>("popen");
  return real(command, mode);
}

}  // extern "C"

int main(int argc, char** argv) {
  constexpr const char* kList = "--okavin-realtime-suites=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], kList, std::strlen(kList)) == 0) {
      std::ofstream out(argv[i] + std::strlen(kList));
      for (const auto& suite : okavin::test::realtime_suites()) out << suite << '\n';
      return out ? 0 : 1;
    }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new okavin::test::RealClockWatch);
  return RUN_ALL_TESTS();
}
