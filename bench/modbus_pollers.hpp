#pragma once
// The benches' Modbus clients, as a SCADA polls the gateway.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace okavin::bench {

// Modbus clients as a SCADA polls: mbpoll reading the nine nodes' input registers, each node every
// 100 ms, until stopped; the requests and the failures it told are counted.
class ModbusPollers {
 public:
  ModbusPollers(int port, int clients) {
    for (int i = 0; i < clients; ++i) {
      int out[2];
      if (::pipe(out) != 0) std::exit(1);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        const std::string p = std::to_string(port);
        // mbpoll waits its poll rate between two units: 11 ms each reads every node every 100 ms.
        ::execlp("stdbuf", "stdbuf", "-oL", "mbpoll", "-m", "tcp", "-p", p.c_str(), "-0", "-a", "1:9", "-t", "3", "-r",
                 "0", "-c", "9", "-l", "11", "-o", "5", "127.0.0.1", nullptr);
        ::_exit(127);
      }
      ::close(out[1]);
      pids_.push_back(pid);
      readers_.emplace_back([this, fd = out[0]] {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          text.append(buf, static_cast<std::size_t>(n));
          for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
            const std::string line = text.substr(0, at);
            if (line.rfind("-- Polling slave", 0) == 0) ++requests;
            if (line.find("failed") != std::string::npos) ++failures;
          }
        }
        ::close(fd);
      });
    }
  }
  ~ModbusPollers() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    for (auto& t : readers_) t.join();
  }
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};

 private:
  std::vector<pid_t> pids_;
  std::vector<std::thread> readers_;
};

}  // namespace okavin::bench
