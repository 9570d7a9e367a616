#pragma once
// The bus on the real clock in a thread of its own, serving one byte stream: the master side of a pty,
// or one TCP client at a time. Used by PtyBus and TcpBus.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/clock.hpp"
#include "nodes/bus.hpp"

namespace okavin {

// One line of the bus monitor (see monitor_line), called from the bus's thread.
using MonitorFn = std::function<void(const std::string& line)>;

// A descriptor the bus's thread also waits on, and what to do (on that thread) when it is readable.
struct BusWatch {
  int fd = -1;
  std::function<void()> ready;
};

class BusServer {
 public:
  enum class Kind { pty, tcp };
  // Takes over `fd`: the pty master, or a listening socket. `watch` stays the caller's.
  BusServer(Kind kind, int fd, BusOptions options, MonitorFn monitor, BusWatch watch = {});
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // A copy of the bus log, taken under the lock.
  std::vector<BusEvent> log() const;

 private:
  void run();
  bool read_input(Micros now);  // false when the far side has gone
  void write_output();
  void drop_client();
  int read_baud() const;

  Kind kind_;
  int fd_;              // pty master or listening socket
  int client_ = -1;     // the TCP client being served
  int stop_fd_ = -1;    // eventfd: the destructor's signal to end
  RealClock clock_;
  mutable std::mutex mutex_;
  Bus bus_;
  MonitorFn monitor_;
  BusWatch watch_;
  std::vector<std::uint8_t> out_;  // reply bytes due but not yet taken by the kernel
  std::thread thread_;
};

}  // namespace okavin
