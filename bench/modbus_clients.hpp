#pragma once
// Modbus TCP clients as a SCADA polls the gateway: each a process of its own (a SCADA is another
// program) on one kept connection, reading the nine demo nodes' input registers in turn so that
// every node is read every 100 ms, on a fixed schedule that ends on time (a late answer does not
// push the next request back: a client that falls behind shows as fewer answers a second). Each answer's time
// from the request sent to the answer read is kept, the values' and the exceptions' alike (an
// exception is the gateway's answer too: a node not judged gets 04), and each exception and each
// request with no answer is counted with libmodbus's words for it.
//
// The client is the bench's own program run again (`BENCH --modbus-client PORT SECONDS`): it polls
// for SECONDS, then writes a line per request: "values MS", "exception MS WHY" or "failed WHY".
#include <modbus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

constexpr int kModbusNodes = 9;                                // units 1 to 9
constexpr auto kModbusEvery = std::chrono::milliseconds(100);  // each node read this often

// The client's own program.
inline int modbus_client_main(int port, double seconds) {
  using Steady = std::chrono::steady_clock;
  modbus_t* modbus = modbus_new_tcp("127.0.0.1", port);
  if (!modbus) return 1;
  modbus_set_response_timeout(modbus, 1, 0);
  bool connected = modbus_connect(modbus) == 0;
  std::vector<std::string> lines;
  const auto slot = std::chrono::duration_cast<Steady::duration>(kModbusEvery) / kModbusNodes;
  const long requests = std::lround(seconds * 1000 * kModbusNodes / static_cast<double>(kModbusEvery.count()));
  const auto start = Steady::now();
  const auto end = start + requests * slot;
  for (long k = 0; k < requests && Steady::now() < end; ++k) {
    std::this_thread::sleep_until(start + k * slot);
    if (!connected && !(connected = modbus_connect(modbus) == 0)) {
      lines.push_back(std::string("failed connect: ") + modbus_strerror(errno));
      continue;
    }
    modbus_set_slave(modbus, static_cast<int>(k % kModbusNodes) + 1);
    std::uint16_t registers[9];
    const auto t0 = Steady::now();
    const int got = modbus_read_input_registers(modbus, 0, 9, registers);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    const int error = errno;
    char line[256];
    if (got == 9) std::snprintf(line, sizeof line, "values %.4f", ms);
    else if (error > MODBUS_ENOBASE) std::snprintf(line, sizeof line, "exception %.4f %s", ms, modbus_strerror(error));
    else std::snprintf(line, sizeof line, "failed %s", modbus_strerror(error));
    lines.emplace_back(line);
    if (got != 9 && error < MODBUS_ENOBASE) {  // no answer: the connection is gone or stuck
      modbus_close(modbus);
      connected = false;
    }
  }
  modbus_close(modbus);
  modbus_free(modbus);
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}

// What the clients saw, all together.
struct ModbusFigures {
  std::vector<double> ms;                  // each answer's latency, values and exceptions
  std::map<std::string, long> exceptions;  // by libmodbus's words
  std::map<std::string, long> failures;    // requests with no answer, by libmodbus's words
  static long sum(const std::map<std::string, long>& by) {
    long n = 0;
    for (const auto& [why, count] : by) n += count;
    return n;
  }
};

// `clients` clients of the gateway on `port`, for `seconds`, started now (each a child of this
// program, with its output on a pipe).
class ModbusClients {
 public:
  ModbusClients(int port, int clients, double seconds) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    // Everything the child needs is made before the fork: the bench's threads may hold the
    // allocator's lock at that moment.
    std::string p = std::to_string(port), s = std::to_string(seconds);
    char flag[] = "--modbus-client";
    char* argv[] = {self, flag, p.data(), s.data(), nullptr};
    for (int i = 0; i < clients; ++i) {
      int out[2];
      if (::pipe(out) != 0) break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(self, argv);
        ::_exit(127);
      }
      ::close(out[1]);
      if (pid < 0) {
        ::close(out[0]);
        break;
      }
      children_.push_back({pid, out[0]});
    }
  }
  ~ModbusClients() { wait(); }
  ModbusClients(const ModbusClients&) = delete;
  ModbusClients& operator=(const ModbusClients&) = delete;

  // Waits for the clients to end and gathers what they wrote.
  ModbusFigures wait() {
    ModbusFigures f;
    for (const Child& c : children_) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(c.out);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++f.failures["the client ended badly"];
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::istringstream line(text.substr(at, end - at));
        std::string kind, why;
        double ms = 0;
        line >> kind;
        if (kind != "failed") {
          line >> ms;
          f.ms.push_back(ms);
        }
        std::getline(line >> std::ws, why);
        if (kind == "exception") ++f.exceptions[why];
        if (kind == "failed") ++f.failures[why];
      }
    }
    children_.clear();
    return f;
  }

 private:
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children_;
};

}  // namespace bench
