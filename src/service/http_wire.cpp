/*
 * Reads and writes are built on one wait(), which polls the client's socket together with the stop
 * descriptor. The socket is tried without blocking, and whatever it cannot do at once goes back to
 * that wait.
 */
#include "service/http_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace okavin::service {
namespace {

// How long, and how much, a closing connection still takes in and drops.
constexpr auto kFinishFor = std::chrono::milliseconds(500);
constexpr std::size_t kFinishBytes = std::size_t{256} * 1024;
constexpr std::size_t kFinishPiece = std::size_t{16} * 1024;

}  // namespace

HttpWire::~HttpWire() { ::close(fd_); }

int HttpWire::wait(short events, Steady::time_point deadline) const {
  for (;;) {
    // Worked out again on each turn, so a signal does not lengthen the wait. Past the deadline the
    // poll still looks once, and finds bytes that have already come.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int rc = ::poll(p, 2, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0 && errno == EINTR) continue;
    // The stop is looked at before the socket, so it wins even when the client has sent something.
    if (rc < 0 || p[1].revents) return -1;
    if (rc == 0) return 0;
    return p[0].revents;
  }
}

HttpWire::Got HttpWire::read_some(std::string& into, std::size_t at_most, Steady::time_point deadline) {
  for (;;) {
    const int ready = wait(POLLIN, deadline);
    if (ready < 0) return Got::stopped;
    if (ready == 0) return Got::timeout;
    const std::size_t had = into.size();
    // The string grows to make room and is then cut to what came: with 100 bytes held, 50 allowed
    // and 20 received, it ends at 120.
    into.resize(had + at_most);
    const ssize_t n = ::recv(fd_, into.data() + had, at_most, MSG_DONTWAIT);
    into.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) return Got::bytes;
    if (n == 0) return Got::end;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Got::error;
  }
}

bool HttpWire::write_all(std::string_view data, std::chrono::milliseconds patience) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // The patience starts afresh at each wait, so a large answer may take longer in all while the
    // client keeps reading.
    const int ready = wait(POLLOUT, Steady::now() + patience);
    if (ready <= 0 || (ready & (POLLERR | POLLHUP))) return false;
  }
  return true;
}

void HttpWire::finish() {
  ::shutdown(fd_, SHUT_WR);
  const auto until = Steady::now() + kFinishFor;
  std::size_t dropped = 0;
  std::string scratch;
  // One deadline covers all the reads, and the byte limit ends the loop for a client that keeps
  // sending quickly.
  while (dropped < kFinishBytes) {
    scratch.clear();
    if (read_some(scratch, kFinishPiece, until) != Got::bytes) break;
    dropped += scratch.size();
  }
}

}  // namespace okavin::service
