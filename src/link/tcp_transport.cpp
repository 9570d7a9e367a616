#include "link/tcp_transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::uint8_t kIac = 255;

// A raw port carries line bytes as they are. Its only watch is on the first two bytes of the stream:
// a telnet server opens with IAC and a negotiation verb at once, and none of that may reach the line.
class RawStream final : public StreamProtocol {
 public:
  void received(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) override {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = data[i];
      switch (start_) {
        case Start::plain: out.push_back({c, 0}); break;
        case Start::fresh:
          if (c == kIac) {
            start_ = Start::iac;
          } else {
            start_ = Start::plain;
            out.push_back({c, 0});
          }
          break;
        case Start::iac:
          if (c >= 250) {  // SB, WILL, WONT, DO, DONT
            start_ = Start::telnet;
            return;
          }
          start_ = Start::plain;
          out.push_back({kIac, 0});
          out.push_back({c, 0});
          break;
        case Start::telnet: return;
      }
    }
  }
  void send(std::uint8_t byte) override { owed_.push_back(byte); }
  void set_format(const LineFormat&) override {}  // the server's own setting rules the line
  std::vector<std::uint8_t>& owed() override { return owed_; }
  // A telnet server speaks first; a raw port may say nothing at all until the line does.
  std::string awaited() const override { return listening_ && start_ == Start::fresh ? "the first bytes" : ""; }
  // After the opening window a quiet server is a raw port: nothing more is waited for.
  void stop_listening() { listening_ = false; }
  std::string trouble() const override {
    return start_ == Start::telnet ? "the server speaks telnet (it opened with option negotiation)" : "";
  }

 private:
  enum class Start { fresh, iac, plain, telnet } start_ = Start::fresh;
  bool listening_ = true;
  std::vector<std::uint8_t> owed_;
};

// How long a raw port is listened to after the connect for a telnet server's opening words: it sends
// them as soon as it has accepted, one round trip after our connect returned at the most.
Micros opening_window(Micros connect_took) { return std::max<Micros>(100'000, 4 * connect_took); }

}  // namespace

int connect_stream(const std::string& scheme, const std::string& where, Micros deadline, Clock& clock,
                   Micros& took, std::string& error) {
  const std::string name = scheme + ":" + where;
  auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    error = name + ": expected " + scheme + ":HOST:PORT";
    return -1;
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
    return -1;
  }
  int fd = -1;
  int last_errno = ECONNREFUSED;
  const Micros start = clock.now();
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = connect_by(ai, deadline, clock);
    if (fd < 0) last_errno = errno;
  }
  ::freeaddrinfo(list);
  took = clock.now() - start;
  if (fd < 0) {
    error = name + ": " + (last_errno == ETIMEDOUT ? std::string("no answer within 3 s")
                                                    : std::string(std::strerror(last_errno)));
  }
  return fd;
}

StreamTransport::StreamTransport(int fd, Clock& clock, std::unique_ptr<StreamProtocol> protocol)
    : fd_(fd), clock_(clock), protocol_(std::move(protocol)) {}

StreamTransport::~StreamTransport() { ::close(fd_); }

bool StreamTransport::flush(Micros deadline) {
  auto& owed = protocol_->owed();
  while (!owed.empty()) {
    ssize_t n = ::send(fd_, owed.data(), owed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      owed.erase(owed.begin(), owed.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    short ev = wait_for(fd_, POLLOUT, deadline, clock_);
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) return false;
    if (!(ev & POLLOUT)) return true;  // the deadline: the rest waits for the next flush
  }
  return true;
}

bool StreamTransport::pull() {
  std::uint8_t buf[512];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      protocol_->received(buf, std::size_t(n), held_);
      continue;
    }
    if (n == 0) return false;  // the server closed the stream
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void StreamTransport::settle(Micros deadline) {
  while (!lost_ && protocol_->trouble().empty()) {
    if (!flush(deadline) || !pull()) {
      lost_ = true;
      break;
    }
    if (!protocol_->owed().empty()) continue;  // answers to the server's own negotiation
    if (protocol_->awaited().empty() || clock_.now() >= deadline) break;
    wait_for(fd_, POLLIN, deadline, clock_);
  }
  gave_up_ = !protocol_->awaited().empty();
}

std::string StreamTransport::problem() const {
  if (std::string t = protocol_->trouble(); !t.empty()) return t;
  if (lost_) return "the server closed the connection";
  if (gave_up_ && !protocol_->awaited().empty()) return "no answer to " + protocol_->awaited() + " within 3 s";
  return "";
}

void StreamTransport::set_format(const LineFormat& format) {
  protocol_->set_format(format);
  settle(clock_.now() + kConnectTimeout);
}

void StreamTransport::set_rate(int baud) {
  LineFormat f;
  f.baud = baud;
  set_format(f);
}

IoResult StreamTransport::write_byte(std::uint8_t byte, Micros deadline) {
  if (!usable()) return IoResult::gone;
  auto& owed = protocol_->owed();
  const std::size_t before = owed.size();  // the protocol's own bytes still ahead of this one
  protocol_->send(byte);
  const std::size_t mine = owed.size() - before;
  if (!flush(deadline)) {
    lost_ = true;
    return IoResult::gone;
  }
  // Not one wire byte of it went: it was not sent. Once part of it went the rest must follow, or
  // the stream would be out of step (half a doubled IAC).
  if (owed.size() >= mine) {
    owed.resize(owed.size() - mine);
    return IoResult::timeout;
  }
  return IoResult::ok;
}

IoResult StreamTransport::read_ready(std::vector<RxByte>& out) {
  if (!lost_ && (!pull() || !flush(clock_.now()))) lost_ = true;
  out.insert(out.end(), held_.begin(), held_.end());
  held_.clear();
  return usable() ? IoResult::ok : IoResult::gone;
}

bool StreamTransport::wait_readable(Micros deadline) {
  if (!held_.empty()) return true;
  return wait_for(fd_, POLLIN, deadline, clock_) != 0;
}

std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error) {
  const Micros deadline = clock.now() + kConnectTimeout;
  Micros took = 0;
  const int fd = connect_stream("tcp", where, deadline, clock, took, error);
  if (fd < 0) return nullptr;
  auto raw = std::make_unique<RawStream>();
  RawStream& watch = *raw;
  auto stream = std::make_unique<StreamTransport>(fd, clock, std::move(raw));
  stream->settle(std::min(deadline, clock.now() + opening_window(took)));
  watch.stop_listening();
  if (const std::string t = stream->protocol().trouble(); !t.empty()) {
    error = "tcp:" + where + ": " + t + "; for a telnet port use rfc2217:" + where;
    return nullptr;
  }
  return stream;
}

}  // namespace okavin
