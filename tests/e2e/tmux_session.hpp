#pragma once
// The real console in a detached tmux session of 80x25 on a private server socket, for end-to-end
// tests: type keys, read the pane, and collect what the program left behind in files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace okavin::e2e {

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` every 50 ms until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class TmuxSession {
 public:
  // Runs `program_command` in the pane. When it ends, its exit status goes to exit_file() and the
  // pane terminal's settings (stty -a) to stty_file(); the pane then stays open.
  explicit TmuxSession(const std::string& program_command, const std::string& tag = "okavin-e2e")
      : TmuxSession(program_command, 80, 25, tag) {}
  TmuxSession(const std::string& program_command, int cols, int rows,
              const std::string& tag = "okavin-e2e") {
    const std::string id = tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count());
    socket_ = id;
    dir_ = "/tmp/" + id;
    run_command("rm -rf " + dir_ + " && mkdir -p " + dir_);
    const std::string script = dir_ + "/run.sh";
    // The tmux server is no child of the test: it ends itself, and the program in its pane, once the
    // test's process is gone, whichever way that went.
    std::ofstream(script) << "(while kill -0 " << ::getpid() << " 2>/dev/null; do sleep 1; done; rm -rf " << dir_
                          << "; tmux -L " << socket_ << " kill-server) >/dev/null 2>&1 &\n"
                          << "export LANG=C.UTF-8\n"
                          << "sh -c 'echo $$ > " << dir_ << "/pid; exec " << program_command << "'\n"
                          << "echo EXIT=$? > " << dir_ << "/exit.tmp\n"
                          << "stty -a > " << dir_ << "/stty\n"
                          << "mv " << dir_ << "/exit.tmp " << dir_ << "/exit\n"
                          << "exec sleep 600\n";
    run_command(tmux() + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
                std::to_string(rows) + " 'sh " + script + "'");
  }
  ~TmuxSession() {
    run_command(tmux() + " kill-server 2>/dev/null");
    run_command("rm -rf " + dir_);
  }

  std::string capture() const { return run_command(tmux() + " capture-pane -p -t 0 2>/dev/null"); }
  // The pane with each cell's colours and attributes as SGR sequences, trailing blanks kept.
  std::string capture_with_attributes() const {
    return run_command(tmux() + " capture-pane -p -e -N -t 0 2>/dev/null");
  }
  bool shows(const std::string& text) const {
    return eventually([&] { return capture().find(text) != std::string::npos; });
  }
  // Row y (1-based) of the pane.
  std::string row(int y) const {
    const std::string all = capture();
    std::size_t at = 0;
    for (int i = 1; i < y; ++i) {
      at = all.find('\n', at);
      if (at == std::string::npos) return {};
      ++at;
    }
    return all.substr(at, all.find('\n', at) - at);
  }
  bool gone(const std::string& text) const {
    return eventually([&] { return capture().find(text) == std::string::npos; });
  }
  void keys(const std::string& tmux_keys) const {
    run_command(tmux() + " send-keys -t 0 " + tmux_keys);
  }
  void resize(int cols, int rows) const {
    run_command(tmux() + " resize-window -t 0 -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  // The program's process id (it replaced the shell that wrote it).
  int pid() const { return std::atoi(read_file(dir_ + "/pid").c_str()); }

  // "EXIT=n" once the program has ended, else empty.
  std::string exit_line() const {
    std::string s;
    eventually([&] { return !(s = read_file(dir_ + "/exit")).empty(); });
    return s;
  }
  std::string stty() const { return read_file(dir_ + "/stty"); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::string tmux() const { return "tmux -L " + socket_; }
  std::string socket_;
  std::string dir_;
};

}  // namespace okavin::e2e
