#pragma once
// `okavin serve` as a child process (its own session, no terminal, standard input /dev/null, its log
// read from a pipe), and curl as the client, both real: the tests talk HTTP to 127.0.0.1 only, on a
// port the service picked itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "protocol/frame.hpp"
#include "support/nodes_process.hpp"

namespace okavin::service::testing {

using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;

// A frame as the simulator's monitor writes its bytes: "02 05 25 00 03 21 ".
inline std::string monitor_text(const std::vector<std::uint8_t>& frame) {
  std::string text;
  for (std::uint8_t b : frame) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", b);
    text += hex;
  }
  return text;
}

// Every frame of `bytes` (the monitor's bytes in order) from `from` to `to` is a whole Check active
// frame, check byte and all; the first that is not, or empty.
inline std::string not_a_whole_scan_frame(const std::string& bytes, std::size_t from, std::size_t to) {
  constexpr std::size_t kFrame = 18;
  if ((to - from) % kFrame != 0) return "not whole frames: " + bytes.substr(from, to - from);
  for (std::size_t at = from; at < to; at += kFrame) {
    const std::string frame = bytes.substr(at, kFrame);
    const int address = static_cast<int>(std::strtol(frame.substr(3, 2).c_str(), nullptr, 16));
    if (frame != monitor_text(node_frame(address, kCheckActive))) return frame;
  }
  return {};
}

// Runs `argv` with standard output (and, with `err_too`, standard error) collected; returns it all
// once the program has ended, or after `limit`.
inline std::string run_collect(const std::vector<std::string>& argv, int& status,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = test::fork_child();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    test::exec_program(argv);
  }
  ::close(out[1]);
  std::string text;
  const auto end = Steady::now() + limit;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int w = 0;
  ::waitpid(pid, &w, 0);
  status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  return text;
}

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// One request with curl; `extra` goes before the URL (headers, --data-binary ...).
inline Reply curl(int port, const std::string& method, const std::string& path, const std::string& body = {},
                  const std::string& token = {}, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (method == "POST" || !body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  int status = 0;
  std::string text = run_collect(argv, status, std::chrono::seconds(70));
  Reply r;
  const auto nl = text.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(text.c_str() + nl + 1);
  r.body = text.substr(0, nl);
  return r;
}

// Asks `path` until `ok` says so, at most `limit`.
template <class Ok>
bool eventually(int port, const std::string& path, Ok ok, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (ok(curl(port, "GET", path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The event stream read as it comes, by curl -N in the background.
class EventReader {
 public:
  EventReader(int port) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = test::fork_child();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/events";
      ::execlp("curl", "curl", "-s", "-N", "-m", "60", url.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~EventReader() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  // Waits until `text` has come `times` times (at most `limit`); how often it has come.
  std::size_t wait_for(const std::string& text, std::size_t times, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = Steady::now() + limit;
    for (;;) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<std::size_t>(n));
      std::size_t count = 0;
      for (auto at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) ++count;
      if (count >= times || Steady::now() >= end) return count;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string got_;
};

class ServeProcess {
 public:
  // Waits until the service listens, or has ended. `in_child` runs in the child before the program
  // starts (a resource limit).
  explicit ServeProcess(std::vector<std::string> args, void (*in_child)() = nullptr) {
    int e[2];
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    pid_ = test::fork_child();
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(e[1], 2);
      ::close(e[0]);
      ::close(e[1]);
      ::close(null);
      if (in_child) in_child();
      std::vector<char*> argv{const_cast<char*>(OKAVIN_BIN), const_cast<char*>("serve")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(OKAVIN_BIN, argv.data());
      ::_exit(127);
    }
    ::close(e[1]);
    err_ = e[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
    std::smatch m;
    wait_for_log([&](const std::string& log) { return std::regex_search(log, m, listening) || ended(); });
    if (std::regex_search(log_, m, listening)) port_ = std::stoi(m[1]);
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the service has logged so far.
  const std::string& log() {
    read_log();
    return log_;
  }
  // Waits until `done(log)` or `limit` passes; true when done.
  template <class Done>
  bool wait_for_log(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      read_log();
      if (done(log_)) return true;
      pollfd p{err_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    read_log();
    return done(log_);
  }
  bool log_has(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_for_log([&](const std::string& log) { return log.find(text) != std::string::npos; }, limit);
  }
  // Exit status, or -1 when it has not ended within `limit`.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      int w = 0;
      if (::waitpid(pid_, &w, WNOHANG) == pid_) {
        pid_ = -1;
        read_log();
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
      }
      read_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // True once the process has ended (it is then reaped by wait_exit()).
  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  void read_log() {
    char buf[4096];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) log_.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int err_ = -1;
  int port_ = 0;
  std::string log_;
};

// A token file of a test's own, removed at the end.
struct TempDir {
  TempDir() {
    char t[] = "/tmp/okavin-serve-XXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// A file's text, without its last newlines.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// okavin-nodes on a pty of its own with its monitor, and what the monitor has told so far.
struct Nodes {
  explicit Nodes(std::vector<std::string> args) : process(std::move(args)) { path = process.first_line(); }
  // What the monitor has told by now, once the line has been quiet for `settle`.
  std::string monitor(std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(settle);
    ::fcntl(process.err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(process.err, buf, sizeof buf)) > 0;)
      process.stderr_text.append(buf, static_cast<std::size_t>(n));
    return process.stderr_text;
  }
  okavin::test::NodesProcess process;
  std::string path;
};

// okavin serve on a port it picked, with a token file of its own.
struct Service {
  explicit Service(std::vector<std::string> args) {
    args.insert(args.end(), {"--http", "127.0.0.1:0", "--token-file", dir.path + "/token"});
    process = std::make_unique<ServeProcess>(args);
    token = read_file(dir.path + "/token");
  }
  Reply get(const std::string& path) { return curl(process->port(), "GET", path); }
  Reply post(const std::string& path, const std::string& body) {
    return curl(process->port(), "POST", path, body, token);
  }
  TempDir dir;
  std::unique_ptr<ServeProcess> process;
  std::string token;
};

}  // namespace okavin::service::testing
