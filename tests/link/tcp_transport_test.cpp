// The tcp: transport against a listening socket on the loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/stop.hpp"
#include "link/bios_serial.hpp"
#include "link/raw_tcp_transport.hpp"
#include "link/tcp_transport.hpp"
#include "link/tty_transport.hpp"
#include "link/uart.hpp"
#include "protocol/frame.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  // With backlog 0 one connection waiting to be accepted fills the queue, and the kernel then drops
  // every new connect attempt unanswered, as for a server that has gone off the network.
  explicit Listener(int backlog = 1) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0) return;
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

std::unique_ptr<SerialLine> serial_on(Clock& clock, const std::string& device, const std::string& trace = "") {
  PortOptions options;
  options.com2 = device;
  options.rx_timeout = 100'000;
  options.trace_path = trace;
  return make_bios_serial(options, clock, device_factory(clock));
}

// The lines of a trace file after their time column, the file removed.
std::vector<std::string> trace_events(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.size() > 10 && line.compare(10, 3, " * ") == 0) lines.push_back(line.substr(13));
  std::remove(path.c_str());
  return lines;
}

struct TcpLink : okavin::test::RealTime<TcpLink> {};

TEST_F(TcpLink, RawBytesBothWaysAndServerGone) {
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

TEST_F(TcpLink, OpenErrors) {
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

// Only 1 to 65535 is a port: a larger number must not wrap round to a port that happens to listen.
TEST_F(TcpLink, PortsOutsideOneTo65535AreRefused) {
  RealClock clock;
  Listener server;
  ASSERT_NE(server.port, 0);
  const std::string wrapped = std::to_string(server.port + 65536);
  for (const std::string& port : {wrapped, std::string("0"), std::string("65536"), std::string("-1"),
                                 std::string("+80"), std::string("telnet"), std::string("1e3")}) {
    const std::string device = "tcp:127.0.0.1:" + port;
    EXPECT_EQ(serial_on(clock, device)->open(1), device + ": the port must be a number from 1 to 65535");
  }
  EXPECT_EQ(serial_on(clock, server.device())->open(1), "") << "a port in range still opens";
}

// A client that connects and sits in the listener's queue, never accepted.
int fill_queue(const Listener& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server.port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int accept_within(const Listener& server, int ms) {
  pollfd p{server.fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept(server.fd, nullptr, nullptr);
}

// The server drops the stream and then answers no connect. The sweep goes on at its pace: a send
// waits on the connect in the background no longer than its own character time, a receive no longer
// than its time-out (a blocking connect would hold either for 3 s). When the server is back, the
// next operation connects at once. The bounds below only catch a wait on a whole connect; the calls
// themselves take about a millisecond.
TEST_F(TcpLink, UnreachableServerHoldsNoCallAndTheNextOperationConnectsAgain) {
  RealClock clock;
  Listener server(0);
  ASSERT_NE(server.port, 0);
  auto serial = serial_on(clock, server.device());
  ASSERT_EQ(serial->open(1), "");
  int peer = accept_within(server, 1000);
  ASSERT_GE(peer, 0);
  serial->bioscom(0, 0xE3, 1);
  const int filler = fill_queue(server);
  ::close(peer);
  peer = -1;

  Micros longest_send = 0, longest_receive = 0;
  for (int n = 1; n <= 30; ++n) {
    clock.sleep_for(20'000);
    for (auto b : node_frame(n, kCheckActive)) {
      const Micros t = clock.now();
      serial->bioscom(1, b, 1);
      longest_send = std::max(longest_send, clock.now() - t);
    }
    if (n % 6 != 0) continue;
    const Micros t = clock.now();
    serial->bioscom(2, 0, 1);
    longest_receive = std::max(longest_receive, clock.now() - t);
  }
  RecordProperty("longest_send_us", static_cast<int>(longest_send));
  RecordProperty("longest_receive_us", static_cast<int>(longest_receive));
  EXPECT_LT(longest_send, 500'000);
  EXPECT_LT(longest_receive, 100'000 + 500'000);

  // Back: the queue is emptied. The operator starts an operation at 1200 baud; its first frame
  // reaches the server whole, the connect having taken less than the first byte's character time.
  const int queued = accept_within(server, 1000);
  ASSERT_GE(queued, 0);
  ::close(queued);
  ::close(filler);
  serial->bioscom(0, 0x83, 1);
  serial->operation_starts();
  const auto frame = node_frame(0x42, kPoll);
  for (auto b : frame) serial->bioscom(1, b, 1);
  peer = accept_within(server, 1000);
  ASSERT_GE(peer, 0) << "the console did not connect again";
  EXPECT_EQ(read_n(peer, 6), frame);
  ::close(peer);
}

// The server dropped the stream while the console sat at a prompt (nothing read it): the operation
// the operator starts next connects again at once, and its first frame reaches the new stream whole.
// The trace tells both.
TEST_F(TcpLink, StreamDroppedAtAPromptIsMadeAgainByTheNextOperation) {
  RealClock clock;
  Listener server;
  ASSERT_NE(server.port, 0);
  const std::string trace = "/tmp/okavin-tcp-trace-" + std::to_string(::getpid());
  auto serial = serial_on(clock, server.device(), trace);
  ASSERT_EQ(serial->open(1), "");
  serial->bioscom(0, 0x83, 1);
  int peer = accept_within(server, 1000);
  ASSERT_GE(peer, 0);
  ::close(peer);
  ::usleep(20'000);  // the close reaches the console's end
  serial->operation_starts();
  const auto frame = node_frame(0x17, kPoll);
  for (auto b : frame) serial->bioscom(1, b, 1);
  peer = accept_within(server, 1000);
  ASSERT_GE(peer, 0) << "the console did not connect again";
  EXPECT_EQ(read_n(peer, 6), frame);
  EXPECT_TRUE(serial->lost(1)) << "the dropped stream is told";
  ::close(peer);
  serial.reset();
  EXPECT_EQ(trace_events(trace), (std::vector<std::string>{
                                     "port 2: opened " + server.device(),
                                     "port 2: connection lost: the server closed the connection",
                                     "port 2: reconnected to " + server.device(),
                                 }));
}

// A server that has gone for good: the trace tells why the connects fail, once for as long as the
// reason stays the same.
TEST_F(TcpLink, ReconnectsThatFailAreTracedOnce) {
  RealClock clock;
  auto server = std::make_unique<Listener>();
  ASSERT_NE(server->port, 0);
  const std::string device = server->device();
  const std::string trace = "/tmp/okavin-tcp-gone-" + std::to_string(::getpid());
  auto serial = serial_on(clock, device, trace);
  ASSERT_EQ(serial->open(1), "");
  serial->bioscom(0, 0x83, 1);
  ::close(accept_within(*server, 1000));
  server.reset();  // nobody listens there any more
  ::usleep(20'000);
  for (int operation = 0; operation < 3; ++operation) {
    serial->operation_starts();
    for (auto b : node_frame(0x17, kPoll)) serial->bioscom(1, b, 1);
    clock.sleep_for(50'000);
  }
  serial.reset();
  EXPECT_EQ(trace_events(trace), (std::vector<std::string>{
                                     "port 2: opened " + device,
                                     "port 2: connection lost: the server closed the connection",
                                     "port 2: cannot reconnect to " + device + ": Connection refused",
                                 }));
}

// A server that closes the stream as soon as it has accepted it (busy, or its device failed) is an
// open failure, not a port that opens and then has no nodes; what it said first is quoted.
TEST_F(TcpLink, AServerThatClosesAtOnceIsAnOpenFailure) {
  for (const std::string scheme : {"tcp:", "rfc2217:"}) {
    for (const std::string& words : {std::string(), std::string("Busy\x07 now\r\n")}) {
      SCOPED_TRACE(scheme + words);
      RealClock clock;
      Listener server;
      ASSERT_NE(server.port, 0);
      std::thread turner([&] {
        const int peer = accept_within(server, 5000);
        if (peer < 0) return;
        (void)!::write(peer, words.data(), words.size());
        ::close(peer);
      });
      const std::string device = scheme + "127.0.0.1:" + std::to_string(server.port);
      const std::string said = serial_on(clock, device)->open(1);
      turner.join();
      EXPECT_EQ(said, words.empty() ? device + ": the server closed the connection as soon as it had accepted it"
                                    : device + ": the server turned the connection away: \"Busy\\x07 now\"");
    }
  }
}

// A telnet server that never takes up the com port option (one whose serial side failed, or without
// RFC 2217) is not sent to tcp: as a raw port would be.
TEST_F(TcpLink, ATelnetServerSilentOnTheComPortOptionIsNotCalledARawPort) {
  RealClock clock;
  Listener server;
  ASSERT_NE(server.port, 0);
  std::thread telnet([&] {
    const int peer = accept_within(server, 5000);
    if (peer < 0) return;
    const std::uint8_t will_sga[] = {255, 251, 3};
    (void)!::write(peer, will_sga, sizeof will_sga);
    std::uint8_t sink[256];
    while (::read(peer, sink, sizeof sink) > 0) {
    }
    ::close(peer);
  });
  const std::string device = "rfc2217:127.0.0.1:" + std::to_string(server.port);
  const std::string said = serial_on(clock, device)->open(1);
  telnet.join();
  EXPECT_EQ(said, device + ": the server does not accept RFC 2217: no answer to the com port option within 3 s (it "
                           "speaks telnet but did not take up the com port option: it may lack RFC 2217, or its "
                           "serial device may have failed; see the server's log)");
}

// Opening a server that does not answer waits for its connect, but a stop (Ctrl+C) cuts that short.
TEST_F(TcpLink, StopCutsTheWaitForAConnectShort) {
  RealClock clock;
  Listener server(0);
  ASSERT_NE(server.port, 0);
  const int filler = fill_queue(server);
  auto serial = serial_on(clock, server.device());
  const StopPoller poller([](void*) { request_stop(1); }, nullptr);
  const Micros t = clock.now();
  serial->open(1);
  EXPECT_LT(clock.now() - t, 1'000'000) << "the 3 s connect was waited out";
  EXPECT_EQ(take_stop(), std::optional<int>(1));
  ::close(filler);
}

// A peer that writes into a socket or a pty for as long as it is let.
class Flooder {
 public:
  explicit Flooder(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> chunk(4096);
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
      while (!stop_ && written_ < kMost) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) written_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  std::size_t written() const { return written_; }

 private:
  static constexpr std::size_t kMost = 64u << 20;  // a bound, so that a broken build ends too
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// Closes a descriptor when it goes, if it holds one.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Pty {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  std::string slave = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : "";
  ~Pty() { ::close(master); }
};

struct Flood : okavin::test::RealTime<Flood> {};

// Whatever a flooding device sends, the port holds at most kPendingBytes of it, reads no more than that
// in one go, and reports what it lost as overrun; sends and receives go on.
TEST_F(Flood, EveryTransportHoldsAtMostTheBoundAndReportsOverrun) {
  for (const std::string kind : {"tcp", "tty"}) {
    SCOPED_TRACE(kind);
    RealClock clock;
    Listener server;
    Pty pty;
    std::string error;
    std::unique_ptr<Transport> transport =
        kind == "tcp" ? open_tcp("127.0.0.1:" + std::to_string(server.port), clock, error)
                      : open_tty(pty.slave, clock, error);
    ASSERT_TRUE(transport) << error;
    const int peer = kind == "tcp" ? ::accept(server.fd, nullptr, nullptr) : pty.master;
    ASSERT_GE(peer, 0);
    // The flooder goes first: the peer is closed only once nothing writes into it any more.
    const ClosedAtEnd accepted{kind == "tcp" ? peer : -1};
    Flooder flood(peer);
    while (flood.written() < 2 * kPendingBytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<RxByte> got;
    for (std::size_t max : {std::size_t(10), std::size_t(1) << 20}) {
      got.clear();
      transport->read_ready(got, max);
      EXPECT_LE(got.size(), std::min(max, kPendingBytes)) << "one read of at most " << max;
    }

    Uart uart(clock, 20'000, std::move(transport));
    uart.initialise(0xE3);
    int overruns = 0;
    for (int round = 0; round < 40; ++round) {
      for (auto b : node_frame(5, kPoll)) overruns += (uart.send(b) >> 8 & kOverrun) != 0;
      ASSERT_LE(uart.pending(), kPendingBytes);
      for (int i = 0; i < 11; ++i) EXPECT_EQ(uart.receive() & 0x8000, 0) << "the flood never stops";
      ASSERT_LE(uart.pending(), kPendingBytes);
    }
    EXPECT_GT(overruns, 0);
  }
}

}  // namespace
}  // namespace okavin
