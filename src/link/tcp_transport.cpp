#include "link/tcp_transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_wait.hpp"
#include "base/stop.hpp"

namespace okavin {

std::string closed_at_once(const std::string& name, const std::string& words) {
  if (words.empty()) return name + ": the server closed the connection as soon as it had accepted it";
  return name + ": the server turned the connection away: " + words;
}

StreamTransport::StreamTransport(std::unique_ptr<TcpConnection> connection, Clock& clock,
                                 std::unique_ptr<StreamProtocol> protocol, ProtocolMaker again)
    : conn_(std::move(connection)),
      clock_(clock),
      protocol_(std::move(protocol)),
      again_(std::move(again)),
      greeted_(conn_->connections()),
      failures_seen_(conn_->failures()) {
  // A connection not made yet: its first stream is this protocol's.
  if (greeted_ == 0) greeted_ = 1;
}

int StreamTransport::stream() {
  const int fd = conn_->socket();
  if (conn_->failures() != failures_seen_) {
    failures_seen_ = conn_->failures();
    if (conn_->last_error() != failure_told_) {
      failure_told_ = conn_->last_error();
      tell("cannot reconnect to " + conn_->name() + ": " + std::strerror(failure_told_));
    }
  }
  if (fd < 0 || conn_->connections() == greeted_) return fd;
  greeted_ = conn_->connections();
  failure_told_ = 0;
  tell("reconnected to " + conn_->name());
  greeted_at_ = clock_.now();
  protocol_ = again_();
  if (format_) protocol_->set_format(*format_);
  state_ = StreamState::greeting;
  answer_overdue_ = false;
  if (!flush(clock_.now())) {
    drop(broke_);
    return -1;
  }
  return fd;
}

// A new stream is of use once the server has answered what its greeting asked (the line format
// among it): bytes sent before that would go out at a rate nobody set. The wait lasts until `until`;
// a server that has not answered within the connect time-out has its stream given up.
bool StreamTransport::server_caught_up(Micros until) {
  for (;;) {
    if (state_ != StreamState::greeting) return true;
    if (protocol_->awaited().empty() || !protocol_->trouble().empty()) {
      state_ = StreamState::serving;
      return true;
    }
    if (clock_.now() - greeted_at_ >= kConnectTimeout) {
      drop("no answer to " + protocol_->awaited() + " " + within_connect_timeout());
      return false;
    }
    const int fd = conn_->socket();
    if (fd < 0 || clock_.now() >= until) return false;
    wait_for(fd, POLLIN, std::min(until, greeted_at_ + kConnectTimeout), clock_);
    if (!pull() || !flush(clock_.now())) {
      drop(broke_);
      return false;
    }
  }
}

void StreamTransport::drop(const std::string& why) {
  conn_->broken();
  state_ = StreamState::lost;
  answer_overdue_ = false;  // what it still owed goes with it: the loss is what problem() tells
  tell("connection lost: " + why);
}

bool StreamTransport::flush(Micros deadline) {
  const int fd = conn_->socket();
  if (fd < 0) return true;
  auto& owed = protocol_->owed();
  while (!owed.empty()) {
    ssize_t n = ::send(fd, owed.data(), owed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      owed.erase(owed.begin(), owed.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broke_ = std::strerror(errno);
      return false;
    }
    short ev = wait_for(fd, POLLOUT, deadline, clock_);
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
      broke_ = "the connection broke";
      return false;
    }
    if (!(ev & POLLOUT)) return true;  // the deadline: the rest waits for the next flush
  }
  return true;
}

// What is held for the port is bounded like the port's own store: once it is full nothing more is
// read, and the rest waits in the socket, whose buffer is as small.
bool StreamTransport::pull() {
  const int fd = conn_->socket();
  if (fd < 0) return true;
  if (held_.size() >= kPendingBytes) return true;
  std::uint8_t buf[kPendingBytes];
  for (;;) {
    ssize_t n = ::recv(fd, buf, kPendingBytes - held_.size(), MSG_DONTWAIT);
    if (n > 0) {
      // Acknowledged at once, not with the next byte sent: a server that holds its next segment
      // until the last one is acknowledged (Nagle's rule, ser2net's default) would otherwise hand a
      // reply over byte by byte only as the console sends, a frame later. The kernel forgets the
      // setting after a while, so it is set again at every read.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      protocol_->received(buf, std::size_t(n), held_);
      return true;
    }
    if (n == 0) {
      broke_ = "the server closed the connection";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    broke_ = std::strerror(errno);
    return false;
  }
}

void StreamTransport::await_server(Micros deadline) {
  for (;;) {
    if (!protocol_->trouble().empty()) return;
    const int fd = stream();
    if (fd < 0) return;  // no stream now: its greeting goes out when it is up
    // Read even when the send failed: a server that closed at once may have said why before it did.
    const bool sent = flush(deadline);
    if (!pull() || !sent) {
      drop(broke_);
      return;
    }
    if (!protocol_->owed().empty() && clock_.now() < deadline) continue;  // answers to the server's own
    if (protocol_->awaited().empty()) {
      answer_overdue_ = false;
      return;
    }
    if (clock_.now() >= deadline || stop_pending()) {
      answer_overdue_ = true;
      return;
    }
    wait_for(fd, POLLIN, slice_end(clock_, deadline), clock_);
  }
}

std::string StreamTransport::problem() const {
  if (std::string t = protocol_->trouble(); !t.empty()) return t;
  if (state_ == StreamState::lost) return "the server closed the connection";
  if (answer_overdue_ && !protocol_->awaited().empty()) return "no answer to " + protocol_->awaited() + " " + within_connect_timeout();
  return "";
}

bool StreamTransport::stays_open(Micros until) {
  for (;;) {
    const int fd = conn_->socket();
    if (fd < 0) return state_ != StreamState::lost;
    if (!pull()) {
      drop(broke_);
      return false;
    }
    if (clock_.now() >= until || stop_pending()) return true;
    if (held_.size() >= kPendingBytes) {  // a flood fills the store: the close is seen without reading
      clock_.sleep_until(slice_end(clock_, until));
      if (!conn_->closed_by_server()) continue;
      drop("the server closed the connection");
      return false;
    }
    wait_for(fd, POLLIN | POLLRDHUP, slice_end(clock_, until), clock_);
  }
}

std::string StreamTransport::parting_words() const {
  if (state_ != StreamState::lost || held_.empty()) return "";
  std::string text;
  for (const RxByte& b : held_) text += static_cast<char>(b.value);
  // The line end a text server puts after its words is not part of them.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Escaped where the message is shown; only a server that talks on and on is cut short here.
  constexpr std::size_t kMost = 160;
  if (text.size() > kMost) text = text.substr(0, kMost) + "...";
  return text.empty() ? "" : "\"" + text + "\"";
}

void StreamTransport::request_format(const LineFormat& format) {
  format_ = format;
  if (format.baud > 0) char_time_ = wire_time(1, format.baud, 1'000'000, Rounding::down);
  protocol_->set_format(format);
}

void StreamTransport::set_format(const LineFormat& format) {
  request_format(format);
  await_server(clock_.now() + kConnectTimeout);
}

void StreamTransport::set_rate(int baud) {
  LineFormat f;
  f.baud = baud;
  set_format(f);
}

IoResult StreamTransport::write_byte(std::uint8_t byte, Micros deadline) {
  if (stream() < 0) {
    // Being connected again: the byte waits for that no longer than it takes on the wire.
    conn_->wait_up(std::min(deadline, clock_.now() + char_time_));
    if (stream() < 0) return IoResult::timeout;
  }
  if (!server_caught_up(std::min(deadline, clock_.now() + char_time_))) {
    return state_ == StreamState::lost ? IoResult::reconnecting : IoResult::timeout;
  }
  if (!usable()) {
    drop(problem());
    return IoResult::reconnecting;
  }
  auto& owed = protocol_->owed();
  const std::size_t before = owed.size();  // the protocol's own bytes still ahead of this one
  protocol_->send(byte);
  const std::size_t mine = owed.size() - before;
  if (!flush(deadline)) {
    drop(broke_);
    return IoResult::reconnecting;
  }
  // Not one wire byte of it went: it was not sent. Once part of it went the rest must follow, or
  // the stream would be out of step (half a doubled IAC).
  if (owed.size() >= mine) {
    owed.resize(owed.size() - mine);
    return IoResult::timeout;
  }
  return IoResult::ok;
}

IoResult StreamTransport::read_ready(std::vector<RxByte>& out, std::size_t max) {
  IoResult r = IoResult::ok;
  if (stream() >= 0) {
    // A stream that broke and one that came up unusable are both dropped, at two points of the
    // settling: the same branch twice on purpose.
    if (!pull() || !flush(clock_.now())) {  // NOLINT(bugprone-branch-clone)
      drop(broke_);
      r = IoResult::reconnecting;
    } else if (!server_caught_up(clock_.now())) {
      if (state_ == StreamState::lost) r = IoResult::reconnecting;
    } else if (!usable()) {
      drop(problem());
      r = IoResult::reconnecting;
    }
  }
  const std::size_t n = std::min(max, held_.size());
  out.insert(out.end(), held_.begin(), held_.begin() + std::ptrdiff_t(n));
  held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(n));
  if (loss_unreported_) {
    loss_unreported_ = false;
    r = IoResult::reconnecting;
  }
  return r;
}

void StreamTransport::retry_now() {
  // What the server sent before it closed is line data the port has not taken yet: only an empty
  // stream is given up here.
  if (held_.empty() && conn_->closed_by_server()) {
    int waiting = 0;
    if (::ioctl(conn_->socket(), FIONREAD, &waiting) == 0 && waiting == 0) {
      drop("the server closed the connection");
      loss_unreported_ = true;
    }
  }
  conn_->retry_now();
}

bool StreamTransport::wait_readable(Micros deadline) {
  if (!held_.empty()) return true;
  return conn_->wait(POLLIN, deadline) != 0;
}

}  // namespace okavin
