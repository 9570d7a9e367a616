#include "link/tcp_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/command_line.hpp"
#include "base/fd_wait.hpp"
#include "base/stop.hpp"
#include "link/transport.hpp"

namespace okavin {
namespace {

// A port as the operator types it: decimal digits only, 1 to 65535 (a larger number would wrap).
bool valid_port(const std::string& port) { return cli::decimal(port, 1, 65535).has_value(); }

}  // namespace

std::unique_ptr<TcpConnection> TcpConnection::resolve(const std::string& name, const std::string& where,
                                                      Clock& clock, std::string& error) {
  const auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    // The scheme the name starts with ("tcp:"), so that the message shows the form to type.
    const std::string scheme =
        name.size() >= where.size() ? name.substr(0, name.size() - where.size()) : std::string();
    error = name + ": expected " + scheme + "HOST:PORT";
    return nullptr;
  }
  std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  if (!valid_port(port)) {
    error = name + ": the port must be a number from 1 to 65535";
    return nullptr;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    error = name + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  std::vector<Address> addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    Address a{};
    std::memcpy(&a.addr, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof a.addr));
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) {
    error = name + ": no address";
    return nullptr;
  }
  return std::unique_ptr<TcpConnection>(new TcpConnection(name, std::move(addresses), clock));
}

TcpConnection::TcpConnection(std::string name, std::vector<Address> addresses, Clock& clock)
    : name_(std::move(name)), addresses_(std::move(addresses)), clock_(clock) {}

TcpConnection::~TcpConnection() { close_socket(); }

void TcpConnection::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connecting_ = false;
}

void TcpConnection::failed(int error) {
  close_socket();
  last_error_ = error;
  ++failures_;
  retry_.went_away(clock_.now());
  if (!addresses_.empty()) next_address_ = (next_address_ + 1) % addresses_.size();
}

void TcpConnection::start() {
  const Address& a = addresses_[next_address_];
  started_ = clock_.now();
  retry_.trying(started_);
  fd_ = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd_ < 0) return failed(errno);
  // What the kernel holds for us between the server and the port is bounded like the port's own
  // store: a flooding server is held back instead of filling memory. Set before connecting, so that
  // the window offered to the server is small from the start.
  const int held = static_cast<int>(kPendingBytes);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &held, sizeof held);
  // Connected at once (progress() then finds it writable at once) or under way: progress() takes it up.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 || errno == EINPROGRESS) {
    connecting_ = true;
  } else {
    failed(errno);
  }
}

void TcpConnection::progress() {
  if (fd_ < 0 || !connecting_) return;
  const short ev = wait_for(fd_, POLLOUT, 0, clock_);
  if (ev == 0) {
    if (clock_.now() - started_ >= kConnectTimeout) failed(ETIMEDOUT);
    return;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return failed(err);
  connecting_ = false;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ++connections_;
}

int TcpConnection::socket() {
  if (fd_ < 0 && retry_.due(clock_.now())) start();
  progress();
  return fd_ >= 0 && !connecting_ ? fd_ : -1;
}

int TcpConnection::wait_up(Micros deadline) {
  for (;;) {
    const int fd = socket();
    if (fd >= 0 || clock_.now() >= deadline) return fd;
    if (connecting_) {
      wait_for(fd_, POLLOUT, std::min(deadline, started_ + kConnectTimeout), clock_);
    } else {
      clock_.sleep_until(std::min(deadline, retry_.due_at()));
    }
  }
}

short TcpConnection::wait(short events, Micros deadline) {
  const int fd = wait_up(deadline);
  if (fd < 0) return 0;
  return wait_for(fd, events, deadline, clock_);
}

void TcpConnection::broken() {
  close_socket();
  retry_.went_away(clock_.now());
}

void TcpConnection::retry_now() {
  if (connecting_ && clock_.now() - started_ >= kDeviceRetryInterval) close_socket();
  if (fd_ < 0) retry_.ask_now();
}

bool TcpConnection::closed_by_server() {
  if (fd_ < 0 || connecting_) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string TcpConnection::connect_now() {
  const Micros deadline = clock_.now() + kConnectTimeout;
  close_socket();
  int error = ETIMEDOUT;
  for (std::size_t tried = 0; tried < addresses_.size() && fd_ < 0; ++tried) {
    start();
    while (connecting_ && clock_.now() < deadline && !stop_pending()) {
      wait_for(fd_, POLLOUT, slice_end(clock_, deadline), clock_);
      progress();
    }
    if (fd_ >= 0 && !connecting_) return {};
    if (connecting_) break;  // out of time, or stopped
    error = last_error_;     // this address failed: the next one at once
  }
  close_socket();
  retry_.ask_now();
  // A stop cut the wait short: what the connect did not get is no time-out of the server's.
  if (stop_requested()) return name_ + ": the connect was stopped";
  if (error == ETIMEDOUT) return name_ + ": no answer " + within_connect_timeout();
  return name_ + ": " + std::strerror(error);
}

}  // namespace okavin
