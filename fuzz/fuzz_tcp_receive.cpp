// The tcp: receive path on a real loopback stream: a server writes bytes in pieces of any size (FF
// and bytes that look like telnet among them, which on a raw port after its opening are line data),
// the port reads in pieces of any size it asks for, and now and then the server drops the stream and
// the port connects again. Whatever the pieces, every byte the server wrote on a stream comes out once
// and in order, no read gives more than it was asked for or more than the port may hold, and a dropped
// stream is reported as such.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/raw_tcp_transport.hpp"
#include "link/tcp_transport.hpp"

namespace {

using namespace okavin;

int accept_within(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// One server and one console stream for the whole run: opening one waits out the raw port's opening.
struct Link {
  RealClock clock;
  int listener = -1;
  int peer = -1;
  bool fresh = true;  // nothing written on this stream yet
  std::unique_ptr<Transport> port;

  Link() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 4) != 0) std::abort();
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string error;
    port = open_tcp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), clock, error);
    peer = accept_within(listener, 5000);
    if (!port || peer < 0) std::abort();
  }

  // Reads one piece of at most `max`; false when the port reports the stream dropped.
  bool read(std::size_t max, std::vector<std::uint8_t>& got) {
    std::vector<RxByte> out;
    const IoResult r = port->read_ready(out, max);
    if (out.size() > max || out.size() > kPendingBytes) std::abort();
    for (const auto& b : out) {
      if (b.errors) std::abort();  // a raw stream carries no line errors
      got.push_back(b.value);
    }
    return r != IoResult::reconnecting && r != IoResult::gone;
  }

  // Everything written so far, read until it is all there.
  void read_all(std::size_t max, std::vector<std::uint8_t>& got, std::size_t want) {
    const Micros give_up = clock.now() + 10'000'000;
    while (got.size() < want) {
      if (!read(max, got)) std::abort();
      if (clock.now() > give_up) std::abort();  // bytes written were never read
      if (got.size() < want) port->wait_readable(clock.now() + 100'000);
    }
  }

  // Writes all of `bytes`, reading meanwhile when the stream is full. A raw port watches the first two
  // bytes of each stream for a telnet server's opening (tested on its own): here every stream starts
  // as a reply does, with STX.
  void write(std::vector<std::uint8_t> bytes, std::size_t max, std::vector<std::uint8_t>& got,
             std::vector<std::uint8_t>& written) {
    if (fresh) bytes.insert(bytes.begin(), 0x02);
    fresh = false;
    written.insert(written.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!read(max, got)) std::abort();
      } else {
        std::abort();
      }
    }
  }

  // The server drops the stream; the port says so and connects again at once when told to.
  void drop_and_reconnect() {
    ::close(peer);
    std::vector<std::uint8_t> none;
    const Micros give_up = clock.now() + 10'000'000;
    while (read(kPendingBytes, none)) {
      if (!none.empty() || clock.now() > give_up) std::abort();
      port->wait_readable(clock.now() + 100'000);
    }
    port->retry_now();
    read(kPendingBytes, none);  // starts the connect
    peer = accept_within(listener, 5000);
    if (peer < 0 || !none.empty()) std::abort();
    fresh = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link link;
  FuzzedDataProvider in(data, size);
  std::vector<std::uint8_t> written, got;
  std::size_t max = 1;
  const int steps = in.ConsumeIntegralInRange(0, 64);
  for (int i = 0; i < steps; ++i) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // the server writes a piece
        const auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 6000));
        link.write(piece, max, got, written);
        break;
      }
      case 4:
      case 5:
      case 6:
        max = in.ConsumeIntegralInRange<std::size_t>(1, 2 * kPendingBytes);
        if (!link.read(max, got)) std::abort();
        break;
      case 7:
      case 8: {  // telnet-looking bytes, which are line data on a raw port once it is open
        const std::vector<std::uint8_t> command{0xFF, static_cast<std::uint8_t>(in.ConsumeIntegralInRange(240, 255)),
                                                in.ConsumeIntegral<std::uint8_t>()};
        link.write(command, max, got, written);
        break;
      }
      default:
        if (in.ConsumeIntegralInRange(0, 7) != 0) break;
        link.read_all(max, got, written.size());
        if (got != written) std::abort();
        link.drop_and_reconnect();
        written.clear();
        got.clear();
        break;
    }
  }
  link.read_all(max, got, written.size());
  if (got != written) std::abort();
  return 0;
}
