// One signal policy for the console and the commands: SIGTERM, SIGHUP and SIGINT ask for a stop that
// is taken between two serial calls, so a frame is never cut; a signal while a device server is
// being connected to or negotiated with, or while a busy port is waited for, is told as the signal
// it is, with no message about what the wait could not finish.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/detached.hpp"
#include "e2e/tmux_session.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using namespace std::chrono_literals;

// A pty whose slave side the console opens as its serial device; the test reads the master side,
// byte by byte as the console's emulated port paces them.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
    // Held open by the test too, so that the master never reads as hung up.
    held = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(held, 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(held);
    ::close(master);
  }
  // The bytes that came by `until`, or as soon as one came.
  std::vector<std::uint8_t> read(std::chrono::milliseconds within) const {
    std::vector<std::uint8_t> got;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return got;
    std::uint8_t buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) got.assign(buf, buf + n);
    return got;
  }
  int master = -1, held = -1;
  std::string slave;
};

// Node frames one after another: STX, address, code, length, data, ETX, check byte.
struct Frames {
  void add(std::uint8_t b) {
    if (current.empty() && b != 0x02) stray = true;
    current.push_back(b);
    if (current.size() >= 4 && current.size() == 6u + current[3]) {
      ++whole;
      current.clear();
    }
  }
  std::size_t whole = 0;
  std::vector<std::uint8_t> current;  // the frame begun and not ended
  bool stray = false;                 // a byte outside any frame
};

struct ConsoleCase {
  const char* name;
  int signal;
  int status;
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleSignal : public okavin::test::RealTime<ConsoleSignal, ::testing::TestWithParam<ConsoleCase>> {};

// Check active at 1200 baud sends a frame byte by byte, 8 ms apart: the signal lands right after a
// frame's first bytes have come, and the frame must still end whole.
TEST_P(ConsoleSignal, InTheMiddleOfAFrameTheFrameEndsWholeFirst) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto& c = GetParam();
  Pty pty;
  e2e::TmuxSession pane(std::string(OKAVIN_BIN) + " --com1 " + pty.slave, 80, 25, "okavin-signals");
  ASSERT_TRUE(pane.shows("Select serial port 1 or 2 :")) << pane.capture();
  pane.keys("1 Enter");
  ASSERT_TRUE(pane.shows("Please select the chioe:")) << pane.capture();
  pane.keys("0 Enter");
  ASSERT_TRUE(pane.shows("Select choice ?")) << pane.capture();
  pane.keys("2");

  Frames frames;
  bool signalled = false;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!signalled && std::chrono::steady_clock::now() < give_up) {
    for (const std::uint8_t b : pty.read(100ms)) frames.add(b);
    // The start-up frame and a few of the sweep whole, and the next one begun.
    if (frames.whole >= 4 && !frames.current.empty() &&
        (frames.current.size() < 4 || frames.current.size() + 1 < 6u + frames.current[3])) {
      ASSERT_EQ(::kill(pane.pid(), c.signal), 0);
      signalled = true;
    }
  }
  ASSERT_TRUE(signalled) << "no frame of the sweep came";
  EXPECT_EQ(pane.exit_line(), "EXIT=" + std::to_string(c.status) + "\n") << pane.capture();
  for (std::vector<std::uint8_t> more; !(more = pty.read(200ms)).empty();)
    for (const std::uint8_t b : more) frames.add(b);
  EXPECT_FALSE(frames.stray);
  EXPECT_TRUE(frames.current.empty()) << "the last frame was cut after " << frames.current.size() << " bytes";
  const std::string stty = pane.stty();
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleSignal,
                         ::testing::Values(ConsoleCase{"Sigterm", SIGTERM, 143},
                                           ConsoleCase{"Sighup", SIGHUP, 129},
                                           ConsoleCase{"Sigint", SIGINT, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the connections it has
// room for and says nothing on them; with `fill`, its queue is full first, so that a connect to it
// waits for an answer to its SYN that never comes.
struct SilentServer {
  explicit SilentServer(bool fill) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, fill ? 0 : 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; fill && i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);  // the queue's handshakes done
  }
  ~SilentServer() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
};

struct WaitCase {
  const char* name;
  const char* scheme;  // "tcp:" or "rfc2217:"
  bool full;           // the connect waits (a full queue), or the negotiation does (a silent server)
  int signal;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SignalWhileConnecting
    : public okavin::test::RealTime<SignalWhileConnecting, ::testing::TestWithParam<WaitCase>> {};

TEST_P(SignalWhileConnecting, EndsWithTheSignalsStatusAndNoTimeOutTold) {
  const auto& c = GetParam();
  SilentServer server(c.full);
  e2e::Detached run({"relay", "1b", "on", "--com1", std::string(c.scheme) + "127.0.0.1:" + std::to_string(server.port)});
  std::this_thread::sleep_for(1s);  // well inside the 3 s the connect and the negotiation may take
  ASSERT_EQ(::kill(run.pid, c.signal), 0);
  EXPECT_EQ(run.wait(), 128 + c.signal);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SignalWhileConnecting,
    ::testing::Values(WaitCase{"TcpConnectSigterm", "tcp:", true, SIGTERM},
                      WaitCase{"TcpConnectSigint", "tcp:", true, SIGINT},
                      WaitCase{"Rfc2217ConnectSigterm", "rfc2217:", true, SIGTERM},
                      WaitCase{"Rfc2217NegotiationSigterm", "rfc2217:", false, SIGTERM},
                      WaitCase{"Rfc2217NegotiationSighup", "rfc2217:", false, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

struct BusyPort : okavin::test::RealTime<BusyPort> {};

// --wait: a port that another program holds is tried again until the time is up, a signal ending
// that wait like any other.
TEST_F(BusyPort, WaitTakesThePortOnceFreeGivesUpAfterItsTimeAndEndsOnASignal) {
  Pty pty;
  const int holder = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  {  // Freed after a second: the command goes on and gives its verdict (nobody answers on this pty).
    e2e::Detached run({"reset", "1", "--com1", pty.slave, "--wait", "20"});
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::flock(holder, LOCK_UN), 0);
    EXPECT_EQ(run.wait(), 3) << run.err;
    EXPECT_EQ(run.out, "reset 01: no answer (Not connect)\n");
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  {  // Held throughout.
    const auto start = std::chrono::steady_clock::now();
    e2e::Detached run({"reset", "1", "--com1", pty.slave, "--wait", "1"});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "it did not wait";
    EXPECT_NE(run.err.find(pty.slave + ": in use by another program"), std::string::npos) << run.err;
  }
  {  // A signal while waiting.
    e2e::Detached run({"reset", "1", "--com1", pty.slave, "--wait", "60"});
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.wait(), 143);
    EXPECT_EQ(run.err, "");
  }
  ::close(holder);
}

}  // namespace
}  // namespace okavin
