// The tcp: transport against a listening socket on the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/bios_serial.hpp"
#include "link/frame.hpp"

namespace okavin {
namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string device() const { return "tcp:127.0.0.1:" + std::to_string(port); }
};

std::vector<std::uint8_t> read_n(int fd, size_t n) {
  std::vector<std::uint8_t> got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    std::uint8_t buf[64];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    got.insert(got.end(), buf, buf + k);
  }
  return got;
}

std::unique_ptr<SerialService> serial_on(Clock& clock, const std::string& device) {
  PortOptions options;
  options.com2 = device;
  options.rx_timeout = 100'000;
  return make_bios_serial(options, clock, device_factory(clock));
}

TEST(TcpLink, RawBytesBothWaysAndServerGone) {
  RealClock clock;
  Listener server;
  ASSERT_NE(server.port, 0);
  auto serial = serial_on(clock, server.device());
  ASSERT_EQ(serial->open(1), "");
  int peer = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  EXPECT_EQ(serial->bioscom(0, 0x83, 1) & 0xFF, 0) << "no modem lines over tcp";
  auto frame = node_frame(0xFF, kPoll);  // an FF goes through a stream unchanged
  for (auto b : frame) serial->bioscom(1, b, 1);
  EXPECT_EQ(read_n(peer, frame.size()), frame);

  const std::uint8_t reply[] = {0x02, 0xFF, 0x21, 0x06};
  ASSERT_EQ(::write(peer, reply, sizeof reply), ssize_t(sizeof reply));
  for (int b : reply) EXPECT_EQ(serial->bioscom(2, 0, 1), b);

  ::close(peer);
  EXPECT_EQ(serial->bioscom(2, 0, 1), 0x8000);
  EXPECT_NE(serial->bioscom(1, 0x02, 1) & 0x8000, 0);
}

TEST(TcpLink, OpenErrors) {
  RealClock clock;
  int port;
  {
    Listener closed;  // a port that nobody listens on once this is gone
    port = closed.port;
  }
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(serial_on(clock, refused)->open(1), refused + ": Connection refused");
  EXPECT_EQ(serial_on(clock, "tcp:localhost")->open(1), "tcp:localhost: expected tcp:HOST:PORT");
}

}  // namespace
}  // namespace okavin
