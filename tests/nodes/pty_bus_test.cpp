// The bus behind a real pty and a TCP socket, on the real clock. Every wait is bounded; nothing asserts
// an upper limit on time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frames.hpp"
#include "nodes/demo.hpp"
#include "nodes/pty_bus.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;
using Clock = std::chrono::steady_clock;

int open_slave(const std::string& path, speed_t speed = B9600) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads until `n` bytes came or 3 s passed.
Bytes read_n(int fd, std::size_t n) {
  Bytes got;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (got.size() < n && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[64];
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));  // never past the n-th byte
    if (r > 0) got.insert(got.end(), buf, buf + r);
  }
  return got;
}

void write_all(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }

struct PtyBusServing : okavin::test::RealTime<PtyBusServing> {};

TEST_F(PtyBusServing, AnswersAPollWrittenToItsSlaveAndSurvivesAReopen) {
  PtyBus bus({.nodes = {0x05}});
  int fd = open_slave(bus.slave_path());
  write_all(fd, frame(0x05, 0x22, {'0', '4', '2', '0', '0', '0'}));
  EXPECT_EQ(read_n(fd, 6), frame(0x05, 0x22));
  write_all(fd, frame(0x09, 0x21));  // nobody there
  write_all(fd, frame(0x05, 0x21));
  const Bytes got = read_n(fd, 12);
  ASSERT_EQ(got.size(), 12u);
  // One count per 100 ms from 042000: the first four digits hold for ten seconds.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0x02, 0x05, 0x21, 0x06, '0', '4', '2', '0'}));
  EXPECT_EQ(got, frame(0x05, 0x21, Bytes(got.begin() + 4, got.begin() + 10)));
  close(fd);

  // With the slave closed the master hangs up; the bus keeps serving whoever opens it next.
  usleep(50'000);
  fd = open_slave(bus.slave_path());
  write_all(fd, frame(0x05, 0x25));
  EXPECT_EQ(read_n(fd, 6), frame(0x05, 0x25));
  close(fd);

  const auto log = bus.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].heard, frame(0x09, 0x21));
  EXPECT_FALSE(log[1].answered);
  EXPECT_EQ(log[1].reason, "no node at 09");
  EXPECT_TRUE(log[3].answered);
}

// Ended right after a console wrote the start of a frame: what reached the bus is still told.
TEST_F(PtyBusServing, TellsTheLastBytesHeardWhenItEnds) {
  std::vector<std::string> lines;
  int fd = -1;
  {
    PtyBus bus({.nodes = {0x05}}, {}, [&](const std::string& line) { lines.push_back(line); });
    fd = open_slave(bus.slave_path());
    write_all(fd, {0x02, 0x05, 0x20});
  }
  close(fd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ms  02 05 20  (no answer: frame cut short)"), std::string::npos) << lines[0];
}

TEST_F(PtyBusServing, TakesTheRateFromTheSlaveSide) {
  // At 1200 baud the frame alone is 50 ms on the wire and the first reply byte 10.3 ms more: the reply
  // cannot be there sooner (a lower bound only; a busy machine makes it later, never earlier).
  PtyBus bus({.nodes = {0x05}});
  const int fd = open_slave(bus.slave_path(), B1200);
  const auto t0 = Clock::now();
  write_all(fd, frame(0x05, 0x20));
  const Bytes first = read_n(fd, 1);
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(first, Bytes{0x02});
  EXPECT_GE(waited, std::chrono::microseconds(6 * 8333 + 2000 + 8333));
  close(fd);
}

TEST_F(PtyBusServing, LinksToTheSlaveAndRemovesTheLinkAtTheEnd) {
  const auto dir = std::filesystem::temp_directory_path() / ("okavin-nodes-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto link = (dir / "bus").string();
  std::filesystem::create_symlink("/nonexistent", link);  // an old link is replaced
  {
    PtyBus bus({.nodes = {0x01}}, link);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), bus.slave_path());
    const int fd = open_slave(link);
    write_all(fd, frame(0x01, 0x20));
    EXPECT_EQ(read_n(fd, 6), frame(0x01, 0x20));
    close(fd);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  std::ofstream(link) << "keep me";  // a regular file is never overwritten
  EXPECT_THROW(PtyBus({.nodes = {0x01}}, link), std::runtime_error);
  std::ifstream in(link);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  std::filesystem::remove_all(dir);
}

// What may already be at the link's path: only a link that leads nowhere is replaced. Everything else
// is refused and left as it was: a user's link to a file or a directory, another simulator's live link.
TEST_F(PtyBusServing, ReplacesOnlyALinkThatLeadsNowhere) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("okavin-link-cases-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "data").string();
  std::ofstream(file) << "keep me";
  PtyBus live({.nodes = {0x01}});
  const struct {
    const char* name;
    std::string points_at;  // empty: a regular file sits at the path
    bool replaced;
    const char* says;
  } cases[] = {
      {"dangling link", (dir / "gone").string(), true, ""},
      {"link to a stopped simulator's pty", "/dev/pts/okavin-no-such-pty", true, ""},
      {"link to a user's file", file, false, "which exists"},
      {"link to a directory", dir.string(), false, "which exists"},
      {"another simulator's live link", live.slave_path(), false, "a pty still in use"},
      {"a regular file", "", false, "not a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = (dir / "bus").string();
    fs::remove(link);
    if (c.points_at.empty()) {
      std::ofstream(link) << "mine";
    } else {
      fs::create_symlink(c.points_at, link);
    }
    if (c.replaced) {
      PtyBus bus({.nodes = {0x01}}, link);
      EXPECT_EQ(fs::read_symlink(link).string(), bus.slave_path());
      continue;
    }
    try {
      PtyBus bus({.nodes = {0x01}}, link);
      ADD_FAILURE() << "the link was taken over";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(link + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    if (c.points_at.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    } else {
      EXPECT_EQ(fs::read_symlink(link).string(), c.points_at);
    }
  }
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  fs::remove_all(dir);
}

// A simulator killed with SIGKILL leaves its link behind; the next one is often given the same pty
// number and must take that link as its own. (Ptys are numbered lowest free first: when another
// program takes the number meanwhile, the case is set up again.)
TEST_F(PtyBusServing, TakesOverAKilledSimulatorsLinkToTheSamePtyNumber) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("okavin-link-again-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto link = (dir / "bus").string();
  bool same_number = false;
  for (int attempt = 0; attempt < 20 && !same_number; ++attempt) {
    std::string stale;
    {
      PtyBus killed({.nodes = {0x01}});
      stale = killed.slave_path();
    }
    fs::remove(link);
    fs::create_symlink(stale, link);  // what the killed simulator left
    try {
      PtyBus again({.nodes = {0x01}}, link);
      same_number = again.slave_path() == stale;
      if (!same_number) continue;  // a dangling link: replaced as ever
      EXPECT_EQ(fs::read_symlink(link).string(), again.slave_path());
      const int fd = open_slave(link);
      EXPECT_GE(fd, 0);
      ::close(fd);
    } catch (const std::runtime_error& e) {
      // Another program holds that number now: a pty in use that is not ours, refused as it must be.
      EXPECT_NE(std::string(e.what()).find("a pty still in use"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(same_number) << "the same pty number never came round";
  fs::remove_all(dir);
}

// A console killed with SIGKILL cannot clear the exclusive flag it set on the pty; the simulator does
// once the console's side is closed, so the next user is not told the port is in use.
TEST_F(PtyBusServing, ClearsTheExclusiveFlagAKilledConsoleLeft) {
  PtyBus bus({.nodes = {0x01}});
  const int probe = open(bus.slave_path().c_str(), O_RDWR | O_NOCTTY);  // a descriptor to ask the flag on
  ASSERT_GE(probe, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(bus.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ioctl(fd, TIOCEXCL);
    (void)!write(ready[1], "y", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int excl = 0;
  ASSERT_EQ(ioctl(probe, TIOCGEXCL, &excl), 0);
  ASSERT_EQ(excl, 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end && ioctl(probe, TIOCGEXCL, &excl) == 0 && excl) usleep(10'000);
  EXPECT_EQ(excl, 0);
  close(probe);
}

TEST_F(PtyBusServing, DemoBusHasItsThirteenNodes) {
  auto bus = start_demo_bus();
  const int fd = open_slave(bus->slave_path());
  for (int a : {0x01, 0x0C, 0x1B}) {
    write_all(fd, frame(static_cast<std::uint8_t>(a), 0x20));
    EXPECT_EQ(read_n(fd, 6), frame(static_cast<std::uint8_t>(a), 0x20)) << a;
  }
  for (int a : {0x0D, 0x1A}) write_all(fd, frame(static_cast<std::uint8_t>(a), 0x20));
  write_all(fd, frame(0x02, 0x20));
  EXPECT_EQ(read_n(fd, 6), frame(0x02, 0x20));  // the two frames before it got nothing
  close(fd);
}

int connect_to(const std::string& address) {
  const auto colon = address.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  EXPECT_EQ(getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &res), 0);
  if (!res) return -1;
  const int fd = socket(res->ai_family, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, res->ai_addr, res->ai_addrlen), 0);
  freeaddrinfo(res);
  return fd;
}

struct TcpBusServing : okavin::test::RealTime<TcpBusServing> {};

TEST_F(TcpBusServing, ServesOneClientAfterAnother) {
  TcpBus bus({.nodes = {0x05}}, "127.0.0.1", 0);
  const auto colon = bus.address().rfind(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(bus.address().substr(0, colon), "127.0.0.1");
  for (int round = 0; round < 2; ++round) {
    const int fd = connect_to(bus.address());
    write_all(fd, frame(0x05, 0x26));
    EXPECT_EQ(read_n(fd, 6), frame(0x05, 0x26)) << "client " << round;
    close(fd);
  }
}

TEST_F(TcpBusServing, ClientsShareTheBusAndOneTooManyIsToldAtOnce) {
  TcpBus bus({.nodes = {0x05, 0x06}, .burst = true}, "127.0.0.1", 0);
  std::vector<int> clients;
  // Each new client is served at once, and the ones before it hear its reply too.
  for (int i = 0; i < BusServer::kMaxClients; ++i) {
    clients.push_back(connect_to(bus.address()));
    const Bytes f = frame(i % 2 ? 0x06 : 0x05, 0x25);
    write_all(clients.back(), f);
    for (std::size_t c = 0; c < clients.size(); ++c) EXPECT_EQ(read_n(clients[c], 6), f) << "client " << c << " of " << i;
  }
  const int extra = connect_to(bus.address());
  std::string told;
  for (;;) {
    pollfd p{extra, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    char buf[128];
    const ssize_t n = read(extra, buf, sizeof buf);
    if (n <= 0) break;  // closed after the line
    told.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(told, "okavin-nodes: the bus already has 8 clients\n");
  close(extra);

  // One leaves; the others go on, and the place it left is free again.
  close(clients.front());
  clients.erase(clients.begin());
  write_all(clients.back(), frame(0x05, 0x26));
  for (int fd : clients) EXPECT_EQ(read_n(fd, 6), frame(0x05, 0x26));
  clients.push_back(connect_to(bus.address()));
  write_all(clients.back(), frame(0x06, 0x26));
  EXPECT_EQ(read_n(clients.back(), 6), frame(0x06, 0x26));
  for (int fd : clients) close(fd);
}

}  // namespace
}  // namespace okavin
