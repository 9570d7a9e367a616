#include "nodes/bus_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/tty_speed.hpp"

namespace okavin {
namespace {

// While the pty has no slave open its master reports a hang-up at every poll: look again this often
// instead of spinning.
constexpr Micros kHungUpRetry = 10'000;
// With nothing due, the thread still wakes this often while a frame is unfinished (so the monitor
// reports it once the line has gone quiet), and now and then otherwise.
constexpr Micros kIdleTick = 20'000;
constexpr Micros kQuietTick = 1'000'000;

timespec to_timespec(Micros us) {
  if (us < 0) us = 0;
  return timespec{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
}

}  // namespace

// One kind of far side. The bus's thread hands it the replies due, asks what to wait on, and lets it
// take what the wait found.
class BusEndpoint {
 public:
  explicit BusEndpoint(BusServer& server) : server_(server) {}
  virtual ~BusEndpoint() = default;
  BusEndpoint(const BusEndpoint&) = delete;
  BusEndpoint& operator=(const BusEndpoint&) = delete;

  // The reply bytes now due, for whoever is to hear them.
  virtual void deliver(const std::vector<std::uint8_t>& due) = 0;
  // Appends the descriptors to wait on to `fds`; may shorten `wait`.
  virtual void watch(std::vector<pollfd>& fds, Micros& wait) = 0;
  // Takes what the wait found in the entries that watch() appended, from `found` on; false when the
  // serving ends for good (a tty that hung up).
  virtual bool handle(const pollfd* found) = 0;
  // Told to end: what already came is heard.
  virtual void hear_the_rest() = 0;

 protected:
  // Reads all that `fd` has into the bus; false when the far side has gone. `closed_at_zero`: a read
  // of nothing means the peer closed (a socket), not that nothing is there (a tty).
  bool read_input(int fd, bool closed_at_zero) {
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        server_.hear(buf, static_cast<std::size_t>(n), server_.clock_.now(), line_rate());
        continue;
      }
      if (n == 0) return !closed_at_zero;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;  // EIO on the master: no slave open
    }
  }
  // Writes what the kernel takes of `out`; false when the far side has gone.
  static bool write_output(int fd, std::vector<std::uint8_t>& out, bool socket) {
    while (!out.empty()) {
      const ssize_t n = socket ? send(fd, out.data(), out.size(), MSG_NOSIGNAL) : write(fd, out.data(), out.size());
      if (n > 0) {
        out.erase(out.begin(), out.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }
  // The rate the far side set on the line, or 0 where it sets none.
  virtual int line_rate() const { return 0; }

 private:
  BusServer& server_;
};

namespace {

// One stream: a tty, or a pty's master.
class DeviceEndpoint : public BusEndpoint {
 public:
  DeviceEndpoint(BusServer& server, int fd) : BusEndpoint(server), fd_(fd) {}
  ~DeviceEndpoint() override { close(fd_); }

  void deliver(const std::vector<std::uint8_t>& due) override {
    if (hung_up_) return;
    out_.insert(out_.end(), due.begin(), due.end());
    if (!write_output(fd_, out_, false)) out_.clear();  // replies for a console that is no longer there
  }
  void watch(std::vector<pollfd>& fds, Micros& wait) override {
    if (hung_up_) {
      wait = std::min(wait, kHungUpRetry);
    } else {
      fds.push_back({fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    }
  }
  bool handle(const pollfd* found) override {
    if (hung_up_) {
      hung_up_ = false;  // look at the master again
      return true;
    }
    const short ev = found->revents;
    if (!ev) return true;
    if (ends_at_hang_up() && (ev & (POLLHUP | POLLERR | POLLNVAL))) return false;  // it stays hung up
    bool alive = true;
    if (ev & POLLIN) alive = read_input(fd_, false);
    if (alive && (ev & (POLLHUP | POLLERR)) && !(ev & POLLIN)) alive = false;
    if (!alive) {
      out_.clear();
      if (ends_at_hang_up()) return false;
      hung_up_ = true;
      return true;
    }
    if ((ev & POLLOUT) && !write_output(fd_, out_, false)) out_.clear();
    return true;
  }
  void hear_the_rest() override {
    if (!hung_up_) read_input(fd_, false);
  }

 protected:
  // A tty that hangs up is gone; a pty's master hangs up whenever no slave is open.
  virtual bool ends_at_hang_up() const = 0;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<std::uint8_t> out_;  // reply bytes due but not yet taken by the kernel
  bool hung_up_ = false;           // a pty with no slave open just now
};

class TtyEndpoint final : public DeviceEndpoint {
 public:
  using DeviceEndpoint::DeviceEndpoint;

 private:
  bool ends_at_hang_up() const override { return true; }
};

// The program on the slave side sets the rate, and the slave may be closed and opened again.
class PtyEndpoint final : public DeviceEndpoint {
 public:
  using DeviceEndpoint::DeviceEndpoint;

 private:
  bool ends_at_hang_up() const override { return false; }
  // The console sets the rate on its side of the pty; the master sees the slave's settings.
  int line_rate() const override {
    termios t{};
    if (tcgetattr(fd(), &t) != 0) return 0;
    return tty_baud(cfgetospeed(&t));
  }
};

// A listening socket and its clients, who share the bus as they would share a wire.
class TcpEndpoint final : public BusEndpoint {
 public:
  TcpEndpoint(BusServer& server, int listener) : BusEndpoint(server), listener_(listener) {}
  ~TcpEndpoint() override {
    for (const Client& c : clients_) close(c.fd);
    close(listener_);
  }

  void deliver(const std::vector<std::uint8_t>& due) override {
    // Every client hears every reply, as every station on a wire would.
    for (std::size_t i = clients_.size(); i-- > 0;) {
      Client& c = clients_[i];
      c.out.insert(c.out.end(), due.begin(), due.end());
      if (!write_output(c.fd, c.out, true) || c.out.size() > BusServer::kClientBacklog) drop(i);
    }
  }
  void watch(std::vector<pollfd>& fds, Micros&) override {
    fds.push_back({listener_, POLLIN, 0});
    for (const Client& c : clients_)
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
  }
  bool handle(const pollfd* found) override {
    for (std::size_t i = clients_.size(); i-- > 0;) {
      const short ev = found[1 + i].revents;
      if (!ev) continue;
      Client& c = clients_[i];
      bool alive = true;
      if (ev & POLLIN) alive = read_input(c.fd, true);
      if (alive && (ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN)) alive = false;
      if (alive && (ev & POLLOUT)) alive = write_output(c.fd, c.out, true);
      if (!alive) drop(i);
    }
    if (found[0].revents & POLLIN) accept_client();
    return true;
  }
  void hear_the_rest() override {
    for (const Client& c : clients_) read_input(c.fd, true);
  }

 private:
  struct Client {
    int fd;
    std::vector<std::uint8_t> out;  // reply bytes due but not yet taken by the kernel
  };
  void drop(std::size_t i) {
    close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void accept_client() {
    const int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (clients_.size() >= static_cast<std::size_t>(BusServer::kMaxClients)) {
      // Better told at once than left connected and unanswered.
      const std::string line =
          "okavin-nodes: the bus already has " + std::to_string(BusServer::kMaxClients) + " clients\n";
      if (send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        // Closed just the same.
      }
      close(c);
      return;
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients_.push_back({c, {}});
  }

  int listener_;
  std::vector<Client> clients_;
};

std::unique_ptr<BusEndpoint> make_endpoint(BusServer::Kind kind, BusServer& server, int fd) {
  switch (kind) {
    case BusServer::Kind::pty: return std::make_unique<PtyEndpoint>(server, fd);
    case BusServer::Kind::tty: return std::make_unique<TtyEndpoint>(server, fd);
    case BusServer::Kind::tcp: return std::make_unique<TcpEndpoint>(server, fd);
  }
  return nullptr;
}

}  // namespace

BusServer::BusServer(Kind kind, int fd, BusOptions options, MonitorFn monitor, BusWatch watch)
    : endpoint_(make_endpoint(kind, *this, fd)),
      bus_(std::move(options), clock_.now()),
      monitor_(std::move(monitor)),
      watch_(std::move(watch)) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
  if (monitor_) {
    const Micros origin = clock_.now();
    bus_.set_monitor([this, origin](const BusEvent& e) { monitor_(monitor_line(e, origin)); });
  }
  thread_ = std::thread([this] {
    // Signals belong to the program's main thread (the console's exit guard runs there, beside the
    // work it must not race with): this thread takes none.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    run();
  });
}

BusServer::~BusServer() {
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only when the counter would overflow; the thread is woken either way.
  }
  thread_.join();
  endpoint_.reset();
  close(stop_fd_);
}

std::vector<BusEvent> BusServer::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {bus_.log().begin(), bus_.log().end()};
}

void BusServer::hear(const std::uint8_t* bytes, std::size_t n, Micros now, int baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (baud > 0) bus_.set_baud(baud);
  for (std::size_t i = 0; i < n; ++i) bus_.hear(bytes[i], now);
}

void BusServer::run() {
  std::vector<pollfd> fds;
  for (;;) {
    const Micros now = clock_.now();
    std::vector<std::uint8_t> due;
    std::optional<Micros> next;
    bool mid_frame = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bus_.take_due(now, due);
      bus_.idle(now);
      next = bus_.next_due();
      mid_frame = bus_.mid_frame();
    }
    endpoint_->deliver(due);

    Micros wait = mid_frame ? kIdleTick : kQuietTick;
    if (next) wait = std::min(wait, *next - clock_.now());
    fds.assign({{stop_fd_, POLLIN, 0}, {watch_.fd, POLLIN, 0}});
    endpoint_->watch(fds, wait);
    const timespec ts = to_timespec(wait);
    const int r = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      // Told to end: what already reached the bus is heard, and whatever it holds is told, so that
      // the last bytes a console sent are never missing from the log and the monitor.
      endpoint_->hear_the_rest();
      std::lock_guard<std::mutex> lock(mutex_);
      bus_.idle(clock_.now() + 1'000'000);
      break;
    }
    if (fds[1].revents & POLLIN) watch_.ready();
    if (!endpoint_->handle(fds.data() + 2)) {
      gone_ = true;
      return;
    }
  }
}

}  // namespace okavin
