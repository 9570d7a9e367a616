#include "link/tcp_transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace okavin {
namespace {

int poll_ms(Micros deadline, const Clock& clock) {
  Micros left = deadline - clock.now();
  if (left <= 0) return 0;
  return int((left + 999) / 1000);
}

short wait_for(int fd, short events, Micros deadline, const Clock& clock) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, poll_ms(deadline, clock));
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  ~TcpTransport() override { ::close(fd_); }

  void set_rate(int) override {}  // the device server's own setting rules the baud rate

  IoResult write_byte(std::uint8_t byte, Micros deadline) override {
    for (;;) {
      ssize_t n = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
      if (n == 1) return IoResult::ok;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::gone;
      short ev = wait_for(fd_, POLLOUT, deadline, clock_);
      if (ev & (POLLHUP | POLLERR | POLLNVAL)) return IoResult::gone;
      if (!(ev & POLLOUT)) return IoResult::timeout;
    }
  }

  IoResult read_ready(std::vector<RxByte>& out) override {
    std::uint8_t buf[512];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) out.push_back({buf[i], 0});
        continue;
      }
      if (n == 0) return IoResult::gone;  // the server closed the stream
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::ok;
      return IoResult::gone;
    }
  }

  bool wait_readable(Micros deadline) override {
    return wait_for(fd_, POLLIN, deadline, clock_) != 0;
  }
  std::uint8_t modem_status() override { return 0; }

 private:
  int fd_;
  Clock& clock_;
};

// Connects without blocking past `deadline`; the socket, or -1 with errno set.
int connect_by(const addrinfo* ai, Micros deadline, const Clock& clock) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    short ev = wait_for(fd, POLLOUT, deadline, clock);
    int err = 0;
    socklen_t len = sizeof err;
    if (ev == 0) {
      err = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error) {
  const std::string name = "tcp:" + where;
  auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    error = name + ": expected tcp:HOST:PORT";
    return nullptr;
  }
  std::string host = where.substr(0, colon);
  std::string port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    error = name + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  Micros deadline = clock.now() + kConnectTimeout;
  int fd = -1;
  int last_errno = ECONNREFUSED;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = connect_by(ai, deadline, clock);
    if (fd < 0) last_errno = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    error = name + ": " + (last_errno == ETIMEDOUT ? std::string("no answer within 3 s")
                                                    : std::string(std::strerror(last_errno)));
    return nullptr;
  }
  return std::make_unique<TcpTransport>(fd, clock);
}

}  // namespace okavin
