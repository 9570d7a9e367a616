#pragma once
// The bus on the real clock in a thread of its own, serving one byte stream: the master side of a pty,
// an existing tty, or every TCP client of a listening socket at once. Used by PtyBus, TtyBus and TcpBus.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "nodes/bus.hpp"

namespace okavin {

// One line of the bus monitor (see monitor_line), called from the bus's thread.
using MonitorFn = std::function<void(const std::string& line)>;

// A descriptor the bus's thread also waits on, and what to do (on that thread) when it is readable.
struct BusWatch {
  int fd = -1;
  std::function<void()> ready;
};

// What the bus's thread serves: one stream (a pty's master, a tty) or the clients of a listening socket.
class BusEndpoint;

class BusServer {
 public:
  // pty: the master side; the program on the slave side sets the rate, and the slave may be closed
  // and opened again. tty: a device of its own; a hang-up ends the serving (see gone()). tcp: a
  // listening socket; the clients share the bus as they would share a wire, each hears every reply.
  enum class Kind { pty, tty, tcp };
  // At most this many TCP clients at once; one more is told so in one line and closed.
  static constexpr int kMaxClients = 8;
  // Reply bytes held for a client that does not read; past this it is dropped.
  static constexpr std::size_t kClientBacklog = std::size_t{64} * 1024;

  // Takes over `fd`. `watch` stays the caller's.
  BusServer(Kind kind, int fd, BusOptions options, MonitorFn monitor, BusWatch watch = {});
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // A copy of the bus log, taken under the lock.
  std::vector<BusEvent> log() const;
  // True once a tty has hung up (unplugged, or the far end of a pty pair closed): nothing more is served.
  bool gone() const { return gone_; }

 private:
  friend class BusEndpoint;
  void run();
  // Hears `n` bytes that came at `now` (at `baud`, when the far side set one).
  void hear(const std::uint8_t* bytes, std::size_t n, Micros now, int baud);

  std::unique_ptr<BusEndpoint> endpoint_;  // the pty, the tty, or the TCP clients
  int stop_fd_ = -1;    // eventfd: the destructor's signal to end
  RealClock clock_;
  mutable std::mutex mutex_;
  Bus bus_;
  MonitorFn monitor_;
  BusWatch watch_;
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

}  // namespace okavin
