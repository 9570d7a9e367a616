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

BusServer::BusServer(Kind kind, int fd, BusOptions options, MonitorFn monitor, BusWatch watch)
    : kind_(kind),
      fd_(fd),
      bus_(std::move(options), clock_.now()),
      monitor_(std::move(monitor)),
      watch_(std::move(watch)) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    close(fd_);
    throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
  }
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
  for (const Client& c : clients_) close(c.fd);
  close(fd_);
  close(stop_fd_);
}

std::vector<BusEvent> BusServer::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {bus_.log().begin(), bus_.log().end()};
}

int BusServer::read_baud() const {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return 0;
  return tty_baud(cfgetospeed(&t));
}

bool BusServer::read_input(int fd) {
  std::uint8_t buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      const Micros now = clock_.now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (kind_ == Kind::pty) {
        // The console sets the rate on its side of the pty; the master sees the slave's settings.
        const int baud = read_baud();
        if (baud > 0) bus_.set_baud(baud);
      }
      for (ssize_t i = 0; i < n; ++i) bus_.hear(buf[i], now);
      continue;
    }
    // A tty read with nothing there gives 0; from a TCP client 0 means it closed.
    if (n == 0) return kind_ != Kind::tcp;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;  // EIO on the master: no slave open
  }
}

bool BusServer::write_output(int fd, std::vector<std::uint8_t>& out) {
  while (!out.empty()) {
    const ssize_t n = kind_ == Kind::tcp ? send(fd, out.data(), out.size(), MSG_NOSIGNAL)
                                         : write(fd, out.data(), out.size());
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

void BusServer::accept_client() {
  const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return;
  if (clients_.size() >= static_cast<std::size_t>(kMaxClients)) {
    // Better told at once than left connected and unanswered.
    const std::string line = "okavin-nodes: the bus already has " + std::to_string(kMaxClients) + " clients\n";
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

// Told to end: what already reached the bus is heard, and whatever it holds is told, so that the
// last bytes a console sent are never missing from the log and the monitor.
void BusServer::hear_the_rest(bool hung_up) {
  if (kind_ == Kind::tcp) {
    for (const Client& c : clients_) read_input(c.fd);
  } else if (!hung_up) {
    read_input(fd_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bus_.idle(clock_.now() + 1'000'000);
}

void BusServer::run() {
  bool hung_up = false;  // pty: no slave open just now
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
    if (kind_ == Kind::tcp) {
      // Every client hears every reply, as every station on a wire would.
      for (std::size_t i = clients_.size(); i-- > 0;) {
        Client& c = clients_[i];
        c.out.insert(c.out.end(), due.begin(), due.end());
        if (!write_output(c.fd, c.out) || c.out.size() > kClientBacklog) {
          close(c.fd);
          clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    } else if (!hung_up) {
      out_.insert(out_.end(), due.begin(), due.end());
      if (!write_output(fd_, out_)) out_.clear();  // replies for a console that is no longer there
    }

    Micros wait = mid_frame ? kIdleTick : kQuietTick;
    if (next) wait = std::min(wait, *next - clock_.now());
    fds.assign({{stop_fd_, POLLIN, 0}, {watch_.fd, POLLIN, 0}});
    if (kind_ == Kind::tcp) {
      fds.push_back({fd_, POLLIN, 0});
      for (const Client& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    } else if (hung_up) {
      wait = std::min(wait, kHungUpRetry);
    } else {
      fds.push_back({fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    }
    const timespec ts = to_timespec(wait);
    const int r = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      hear_the_rest(hung_up);
      break;
    }
    if (fds[1].revents & POLLIN) watch_.ready();

    if (kind_ == Kind::tcp) {
      for (std::size_t i = clients_.size(); i-- > 0;) {
        const short ev = fds[3 + i].revents;
        if (!ev) continue;
        Client& c = clients_[i];
        bool alive = true;
        if (ev & POLLIN) alive = read_input(c.fd);
        if (alive && (ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN)) alive = false;
        if (alive && (ev & POLLOUT)) alive = write_output(c.fd, c.out);
        if (!alive) {
          close(c.fd);
          clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[2].revents & POLLIN) accept_client();
      continue;
    }
    if (hung_up) {
      hung_up = false;  // look at the master again
      continue;
    }
    const short ev = fds[2].revents;
    if (!ev) continue;
    if (kind_ == Kind::tty && (ev & (POLLHUP | POLLERR | POLLNVAL))) {
      gone_ = true;  // a tty that hung up stays hung up
      return;
    }
    bool alive = true;
    if (ev & POLLIN) alive = read_input(fd_);
    if (alive && (ev & (POLLHUP | POLLERR)) && !(ev & POLLIN)) alive = false;
    if (!alive) {
      out_.clear();
      if (kind_ == Kind::tty) {
        gone_ = true;
        return;
      }
      hung_up = true;
      continue;
    }
    if ((ev & POLLOUT) && !write_output(fd_, out_)) out_.clear();
  }
}

}  // namespace okavin
