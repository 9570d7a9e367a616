// The okavin-nodes program as an operator runs it: what it prints, what it answers, how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frames.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;
using test::NodesProcess;
using test::read_until;
// Writes `f` in one call and, when `want` is not 0, reads until at least `want` bytes are in. The
// result can be longer than `want`, since what came along with the last read is kept, so comparing
// it with a whole frame also catches surplus bytes. With `want` 0 it returns empty without
// reading, for a frame that nobody answers.
Bytes exchange(int fd, const Bytes& f, std::size_t want) {
  EXPECT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
  std::string got;
  if (want) read_until(fd, got, [&](const std::string& s) { return s.size() >= want; });
  return Bytes(got.begin(), got.end());
}

// These tests start a process and wait on real descriptors, so the fixture derives from RealTime:
// under a plain TEST the watch in the test main would fail them.
struct OkavinNodesProgram : okavin::test::RealTime<OkavinNodesProgram> {};

// With --echo every byte written comes straight back, before the reply of the node it is for.
TEST_F(OkavinNodesProgram, EchoesEveryByteBeforeAnyReply) {
  NodesProcess run({"--nodes", "1b", "--echo", "--quiet"});
  // The slave's path is the first thing printed, so having this line means the pty is there to be
  // opened.
  const std::string slave = run.first_line();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  // A cooked line would hold bytes back for a newline and echo them, and the 0x03 in every frame
  // is by default its interrupt character. Raw mode lets all byte values through unchanged.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  Bytes both = frame(0x04, 0x20);  // nobody there: its echo alone
  const Bytes to_1b = frame(0x1B, 0x20);
  both.insert(both.end(), to_1b.begin(), to_1b.end());
  // Both frames go out in one write, so 18 bytes are due: the 12 written, echoed in order, then
  // the 6 of the reply from 1b.
  Bytes want = both;
  want.insert(want.end(), to_1b.begin(), to_1b.end());  // the reply: the same six bytes
  EXPECT_EQ(exchange(fd, both, want.size()), want);
  close(fd);
  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
}

TEST_F(OkavinNodesProgram, ServesAPtyBehindALinkAndEndsCleanlyOnSigterm) {
  // The pid in the name keeps test programs running side by side off each other's link.
  const auto link = std::filesystem::temp_directory_path() / ("okavin-nodes-prog-" + std::to_string(getpid()));
  // Node numbers are hexadecimal and may be ranges: 1-3 covers the node 02 polled below, and 1b is
  // address 0x1B.
  NodesProcess run({"--nodes", "1-3,1b", "--link", link.string()});
  const std::string slave = run.first_line();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);

  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  // Nothing is read here. Should a reply come after all, the next exchange would pick it up and
  // its comparison would fail.
  exchange(fd, frame(0x04, 0x20), 0);  // not one of the nodes
  EXPECT_EQ(exchange(fd, frame(0x1B, 0x20), 6), frame(0x1B, 0x20));
  // Twelve bytes are four of head, six of data, the 0x03 and the check byte. Only the head is
  // compared; its last byte, 0x06, is the data length.
  const Bytes reply = exchange(fd, frame(0x02, 0x21), 12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x02, 0x02, 0x21, 0x06}));
  close(fd);

  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  // symlink_status looks at the link itself. A plain exists(link) would follow it, and would call
  // a left-over link gone once its pty had closed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  // The last byte is the XOR of those before it: 02 ^ 04 ^ 20 ^ 00 ^ 03 = 25.
  EXPECT_NE(run.stderr_text.find("02 04 20 00 03 25  (no answer: no node at 04)\n"), std::string::npos)
      << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("02 1b 20 00 03 3a  -> 02 1b 20 00 03 3a\n"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("02 02 21 00 03 22  -> 02 02 21 06 "), std::string::npos);
}

TEST_F(OkavinNodesProgram, ListensOnTcpQuietlyAndEndsOnSigint) {
  // Port 0 lets the system pick a free port; the number it picked is read back from the printed
  // address.
  NodesProcess run({"--listen", "127.0.0.1:0", "--quiet", "--burst"});
  const std::string address = run.first_line();
  const auto colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos) << address;
  EXPECT_EQ(address.substr(0, colon), "127.0.0.1");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("127.0.0.1", address.substr(colon + 1).c_str(), &hints, &res), 0);
  const int fd = socket(res->ai_family, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, res->ai_addr, res->ai_addrlen), 0);
  freeaddrinfo(res);
  // No --nodes was given, so this also shows that 0c is among the nodes served by default.
  EXPECT_EQ(exchange(fd, frame(0x0C, 0x25), 6), frame(0x0C, 0x25));
  close(fd);
  kill(run.pid, SIGINT);
  EXPECT_EQ(run.wait_exit(), 0);
  // An answered frame leaves no line here, whereas without --quiet each one is logged to stderr.
  EXPECT_EQ(run.stderr_text, "");
}

TEST_F(OkavinNodesProgram, RefusesBadOptionsWithStatusTwo) {
  // Each entry is one command line. In the first, only the last item is wrong: 100 is hexadecimal
  // for 256, one more than an address byte holds. Others lack a value, carry a unit, or join
  // options that exclude each other, such as --tty with --listen.
  const std::vector<std::vector<std::string>> bad = {
      {"--nodes", "1-9,1b,100"}, {"--nodes", "0"},          {"--nodes", "9-1"},
      {"--nodes", "1,,2"},       {"--nodes", "g"},          {"--turnaround", "2ms"},
      {"--listen", "host:"},     {"--listen", "70000"},     {"--baud", "0"},
      {"--link", "/tmp/x", "--listen", "0"},               {"--nodes"},
      {"--tty", "/dev/ttyS0", "--listen", "0"},            {"--tty", "/dev/ttyS0", "--link", "/tmp/x"},
      {"--frame-gap", "0"},      {"--frame-gap", "8ms"},
      {"--frobnicate"},
  };
  for (const auto& args : bad) {
    // The size check is for the entry that is a lone --nodes and has no args[1].
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    NodesProcess run(args);
    EXPECT_EQ(run.wait_exit(), 2);
    EXPECT_NE(run.stderr_text.find("okavin-nodes: "), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "");
  }
}

TEST_F(OkavinNodesProgram, RefusesToReplaceAFileWithItsLink) {
  const auto path = std::filesystem::temp_directory_path() / ("okavin-nodes-file-" + std::to_string(getpid()));
  { FILE* f = fopen(path.c_str(), "w"); fputs("data", f); fclose(f); }
  NodesProcess run({"--link", path.string()});
  // Status 1, not the 2 of a malformed option: the command line is fine and it is the path that
  // cannot be used.
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_NE(run.stderr_text.find("not a symbolic link"), std::string::npos) << run.stderr_text;
  // Still the four bytes of "data", so the file was neither replaced nor emptied.
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
  std::filesystem::remove(path);
}

// A second simulator on the first one's link is refused; the first keeps its link and still serves.
TEST_F(OkavinNodesProgram, SecondSimulatorOnTheSameLinkIsRefused) {
  const auto link = std::filesystem::temp_directory_path() / ("okavin-nodes-twice-" + std::to_string(getpid()));
  NodesProcess first({"--nodes", "1b", "--link", link.string(), "--quiet"});
  // Waiting for this line also sets the order: the first link must be in place before the second
  // simulator starts.
  const std::string slave = first.first_line();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;

  NodesProcess second({"--nodes", "1b", "--link", link.string(), "--quiet"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text.find(link.string() + ": links to " + slave + ", a pty still in use"),
            std::string::npos)
      << second.stderr_text;
  EXPECT_EQ(second.stdout_text, "");
  ASSERT_EQ(std::filesystem::read_symlink(link).string(), slave);

  // Opened through the link rather than the slave's path, so the answer shows that the link still
  // leads to a simulator at work.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  EXPECT_EQ(exchange(fd, frame(0x1B, 0x20), 6), frame(0x1B, 0x20));
  close(fd);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// A pty pair whose ends the simulator does not inherit. Its master stands for the far end of a cable,
// as one end of a socat pair or a cross-wired adapter would.
bool open_pair(int& master, int& slave, char (&name)[256]) {
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  // If the simulator held a copy of the master, closing it in the test would not hang up the
  // slave, and EndsWhenItsTtyHangsUp would wait in vain.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return true;
}

TEST_F(OkavinNodesProgram, ServesAnExistingTtyAndPutsItsSettingsBack) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_TRUE(open_pair(master, slave, name));
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);  // cooked, echo on: what a fresh pty has
  // 2400 differs from the 1200 the simulator is told to set, so a rate that was not put back
  // shows.
  cfsetospeed(&before, B2400);
  cfsetispeed(&before, B2400);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  // Read again so that the later comparison is with what the tty really took, not with what was
  // asked for.
  tcgetattr(slave, &before);
  close(slave);

  NodesProcess run({"--tty", name, "--baud", "1200", "--nodes", "5,ff"});
  EXPECT_EQ(run.first_line(), name);
  termios now{};
  // The slave is closed here by now; on Linux the master gives access to the same settings.
  ASSERT_EQ(tcgetattr(master, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), speed_t(B1200));
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "raw";
  EXPECT_NE(now.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(exchange(master, frame(0xFF, 0x25), 6), frame(0xFF, 0x25));
  EXPECT_EQ(exchange(master, frame(0x05, 0x20), 6), frame(0x05, 0x20));

  kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_NE(run.stderr_text.find("02 ff 25 00 03 db  -> 02 ff 25 00 03 db\n"), std::string::npos) << run.stderr_text;
  // Asked only after wait_exit, as the settings are put back on the way out.
  ASSERT_EQ(tcgetattr(master, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&before));
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  EXPECT_EQ(now.c_iflag, before.c_iflag);
  EXPECT_EQ(now.c_oflag, before.c_oflag);
  close(master);
}

TEST_F(OkavinNodesProgram, EndsWhenItsTtyHangsUp) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_TRUE(open_pair(master, slave, name));
  // Leaves the simulator as the only one to hold the slave end.
  close(slave);
  NodesProcess run({"--tty", name, "--quiet"});
  EXPECT_EQ(run.first_line(), name);
  EXPECT_EQ(exchange(master, frame(0x01, 0x20), 6), frame(0x01, 0x20));
  close(master);  // the far end goes: the slave hangs up for good
  // Losing the tty ends the program with 1, where a SIGTERM or SIGINT ends it with 0. The message
  // comes even under --quiet.
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.stderr_text, "okavin-nodes: " + std::string(name) + ": hung up\n");
}

TEST_F(OkavinNodesProgram, RefusesATtyItCannotServeWithStatusTwo) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_TRUE(open_pair(master, slave, name));
  // The lock lasts while this descriptor is open, so the slave is closed only after the loop. The
  // simulator opens the tty anew, and flock treats that as a separate holder even for the same
  // user.
  ASSERT_EQ(flock(slave, LOCK_EX), 0);  // another program has it
  // The last case pairs a rate that is no standard one with a file that is no tty, and expects the
  // complaint about the rate: that check comes first.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--tty", "/nonexistent/tty"}, "okavin-nodes: /nonexistent/tty: No such file or directory\n"},
      {{"--tty", "/dev/null"}, "okavin-nodes: /dev/null: not a tty\n"},
      {{"--tty", name}, "okavin-nodes: " + std::string(name) + ": in use by another program\n"},
      {{"--tty", "/dev/null", "--baud", "1234"}, "okavin-nodes: /dev/null: 1234 baud is not a rate a tty takes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    NodesProcess run(c.args);
    EXPECT_EQ(run.wait_exit(), 2);
    EXPECT_EQ(run.stderr_text, c.says);
    EXPECT_EQ(run.stdout_text, "");
  }
  close(slave);
  close(master);
}

TEST_F(OkavinNodesProgram, SaysItsVersion) {
  NodesProcess run({"--version"});
  EXPECT_EQ(run.first_line(), "okavin-nodes 1.0.0");
  // No signal is sent: with --version the program prints its line and ends by itself.
  EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace
}  // namespace okavin
