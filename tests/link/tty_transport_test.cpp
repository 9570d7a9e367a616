// The tty transport on real ptys: what the device looks like after initialise, the PARMRK round
// trip, exclusive use, a far end that goes away and comes back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"
#include "base/exit_guard.hpp"
#include "link/bios_serial.hpp"
#include "link/tty_transport.hpp"
#include "protocol/frame.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
  }
  ~Pty() { close_master(); }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void write(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    ASSERT_EQ(::write(master, v.data(), v.size()), ssize_t(v.size()));
  }
  // What the program sent, waiting up to a second for `n` bytes.
  std::vector<std::uint8_t> read(size_t n) {
    std::vector<std::uint8_t> got;
    while (got.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      std::uint8_t buf[64];
      ssize_t k = ::read(master, buf, sizeof buf);
      if (k <= 0) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  termios attrs() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }
};

class TtyLink : public okavin::test::RealTime<TtyLink, ::testing::Test> {
 protected:
  RealClock clock;
  Pty pty;
  void SetUp() override { ASSERT_FALSE(pty.slave.empty()); }
  std::unique_ptr<SerialLine> serial_on(const std::string& device, Micros rx_timeout = 200'000,
                                           const std::string& trace = "") {
    PortOptions options;
    options.com1 = device;
    options.rx_timeout = rx_timeout;
    options.trace_path = trace;
    return make_bios_serial(options, clock, device_factory(clock));
  }
};

TEST_F(TtyLink, InitialiseSetsRawEightNoneOneAtTheRateAndCloseRestores) {
  termios before = pty.attrs();
  ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh pty starts cooked";
  {
    auto serial = serial_on(pty.slave);
    ASSERT_EQ(serial->open(0), "");
    for (auto [parameter, speed] : {std::pair{0xC3, B4800}, std::pair{0x83, B1200}, std::pair{0xE3, B9600}}) {
      serial->bioscom(0, parameter, 0);
      termios t = pty.attrs();
      EXPECT_EQ(cfgetospeed(&t), speed) << std::hex << parameter;
      EXPECT_EQ(cfgetispeed(&t), speed) << std::hex << parameter;
      EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
      EXPECT_TRUE((t.c_cflag & CLOCAL) && (t.c_cflag & CREAD));
      EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
      EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ISTRIP | IGNPAR | ICRNL | IGNBRK | BRKINT), 0u);
      EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), tcflag_t(INPCK | PARMRK));
      EXPECT_EQ(t.c_oflag & OPOST, 0u);
      EXPECT_EQ(t.c_cc[VMIN], 0);
    }
  }
  termios after = pty.attrs();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(TtyLink, BytesBothWaysWithFFAndControlBytesIntact) {
  auto serial = serial_on(pty.slave);
  ASSERT_EQ(serial->open(0), "");
  serial->bioscom(0, 0xE3, 0);
  auto frame = node_frame(0x0A, kRelayOn);
  for (auto b : frame) EXPECT_EQ(serial->bioscom(1, b, 0) & 0x80FF, b);
  EXPECT_EQ(pty.read(frame.size()), frame);

  pty.write({0x31, 0xFF, 0x0A, 0x0D, 0x00, 0x32});
  for (int b : {0x31, 0xFF, 0x0A, 0x0D, 0x00, 0x32}) EXPECT_EQ(serial->bioscom(2, 0, 0), b);
  EXPECT_EQ(serial->bioscom(2, 0, 0), 0x8000);
}

TEST_F(TtyLink, OpenErrorsNameTheDeviceAndTheReason) {
  EXPECT_EQ(serial_on("/dev/okavin-no-such-tty")->open(0), "/dev/okavin-no-such-tty: no such device");
  char path[] = "/tmp/okavin-plain-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(serial_on(path)->open(0), std::string(path) + ": not a serial device (not a terminal)");
  unlink(path);
}

// A port another program holds is told with that program: the holder of its lock, whether it is
// another console (which also makes the port exclusive) or a program that only locks it.
TEST_F(TtyLink, InUseNamesTheProgramThatHoldsTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = test::fork_child();
  if (holder == 0) {
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::close(ready[0]);
    ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);  // closed by the exec: the lock is held, the command sleep's
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 0);
  ::close(ready[0]);
  EXPECT_EQ(serial_on(pty.slave)->open(0),
            pty.slave + ": in use by another program: process " + std::to_string(holder) + " (sleep 30)");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // Another console: the same, with the test program's own command line.
  const pid_t console = ::fork();
  if (console == 0) {
    auto serial = serial_on(pty.slave);
    if (serial->open(0) != "") ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  std::string said;
  for (int i = 0; i < 200 && said.find(" in use ") == std::string::npos; ++i) {
    ::usleep(10'000);
    said = serial_on(pty.slave)->open(0);
  }
  EXPECT_EQ(said.rfind(pty.slave + ": in use by another program: process " + std::to_string(console) + " (", 0),
            0u)
      << said;
  ::kill(console, SIGKILL);
  ::waitpid(console, nullptr, 0);
}

// What an ordinary user's open of `path` is told (forked, made nobody when the test runs as root).
std::string error_for_nobody(const std::string& path) {
  int said[2];
  if (::pipe(said) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(1);
    RealClock clock;
    std::string error;
    auto transport = open_tty(path, clock, error);
    (void)!::write(said[1], error.data(), error.size());
    ::_exit(transport ? 2 : 0);
  }
  ::close(said[1]);
  std::string error;
  char buf[1024];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
  return error;
}

struct TtyBusy : okavin::test::RealTime<TtyBusy> {};

// A port left exclusive by a program that ended (the pty's other side keeps it alive, flag and all),
// with no lock on it: a user's open is refused as busy, and the message says why and how to clear it.
TEST_F(TtyBusy, ExclusiveFlagLeftByAProgramThatEndedIsToldSo) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  {
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    ::close(fd);
  }
  // Root opens an exclusive tty anyway: the open is made by an ordinary user.
  ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
  const std::string error = error_for_nobody(pty.slave);
  EXPECT_EQ(error.rfind(pty.slave + ": busy, though no program holds its lock: a program that ended has left "
                                    "the port's exclusive flag set.", 0),
            0u)
      << error;
  EXPECT_NE(error.find("termios.TIOCNXCL)' " + pty.slave), std::string::npos) << error;
}

struct TtyPermission : okavin::test::RealTime<TtyPermission> {};

// Permission denied: join dialout only where that group may use the device; otherwise who may.
TEST_F(TtyPermission, AdviceFollowsTheOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a device away";
  const struct {
    const char* group;
    mode_t mode;
    std::string advice;
  } cases[] = {
      {"dialout", 0660, "join the dialout group: sudo usermod -aG dialout $USER, then log in again"},
      {"root", 0600, "it is crw------- root root: only root may use it"},
      {"dialout", 0600, "it is crw------- root dialout: only root may use it"},
      {"tty", 0660, "it is crw-rw---- root tty: members of the group tty may use it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advice);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const group* g = ::getgrnam(c.group);
    ASSERT_NE(g, nullptr) << c.group;
    ASSERT_EQ(::chown(pty.slave.c_str(), 0, g->gr_gid), 0);
    ASSERT_EQ(::chmod(pty.slave.c_str(), c.mode), 0);
    EXPECT_EQ(error_for_nobody(pty.slave), pty.slave + ": permission denied (" + c.advice + ")");
  }
}

struct OwnTerminal : okavin::test::RealTime<OwnTerminal> {};

// The console's own terminal, under any of its names, is refused before anything is changed on it.
// Each case runs in a child whose terminal is a pty of the test's: as standard input, as standard
// output, or as the controlling terminal of a session of its own.
TEST_F(OwnTerminal, RefusedUnderEveryNameAndLeftAsItWas) {
  enum Role { as_stdin, as_stdout, as_controlling };
  const struct {
    const char* name;
    Role role;
    const char* device;  // null: the pty's own path
  } cases[] = {
      {"$(tty) as standard input", as_stdin, nullptr},
      {"/proc/self/fd/0", as_stdin, "/proc/self/fd/0"},
      {"$(tty) as standard output", as_stdout, nullptr},
      {"/dev/tty", as_controlling, "/dev/tty"},
      {"the controlling terminal by its path", as_controlling, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const termios before = pty.attrs();
    const std::string device = c.device ? c.device : pty.slave;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      ::close(report[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::setsid();  // no controlling terminal until the pty is opened without O_NOCTTY below
      const int tty = ::open(pty.slave.c_str(), c.role == as_controlling ? O_RDWR : O_RDWR | O_NOCTTY);
      if (c.role == as_stdin) ::dup2(tty, STDIN_FILENO);
      if (c.role == as_stdout) ::dup2(tty, STDOUT_FILENO);
      RealClock clock;
      std::string error;
      auto transport = open_tty(device, clock, error);
      if (transport) error = "opened";
      int excl = 1;
      ::ioctl(tty, TIOCGEXCL, &excl);
      if (excl) error += " (left exclusive)";
      (void)!::write(report[1], error.data(), error.size());
      _exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(said, device + ": this is the console's own terminal, not a serial device");
    const termios after = pty.attrs();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

struct TtyOnSignal : okavin::test::RealTime<TtyOnSignal> {};

// A console ended by SIGTERM or SIGHUP gives the port back as it found it: its settings, and without
// the exclusive flag, which would otherwise keep every other user out of a pty that nobody holds.
TEST_F(TtyOnSignal, SettingsAndExclusiveFlagComeBack) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const termios before = pty.attrs();
    const int probe = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);  // a descriptor to ask the flag on
    ASSERT_GE(probe, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      ::close(ready[0]);
      RealClock clock;
      std::string error;
      auto transport = open_tty(pty.slave, clock, error);
      install_exit_signals(1);
      (void)!::write(ready[1], transport ? "y" : "n", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(opened, 'y');
    int excl = 0;
    ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1) << "the console holds the port exclusively";
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    const termios after = pty.attrs();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(probe);
  }
}

// The trace tells the hang-up and the device's return.
TEST_F(TtyLink, FarEndClosedThenBackBehindTheSamePath) {
  // The port is named by a symlink that is repointed at a new pty, as udev does for an adapter.
  auto dir = std::filesystem::temp_directory_path() / ("okavin-link-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto link = dir / "ttyUSB0";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave, link);
  const std::string trace = (dir / "trace").string();

  auto serial = serial_on(link.string(), 100'000, trace);
  ASSERT_EQ(serial->open(0), "");
  serial->bioscom(0, 0xA3, 0);
  pty.close_master();
  for (int i = 0; i < 6; ++i) EXPECT_NE(serial->bioscom(1, 0x02, 0) & 0x8000, 0) << "send " << i;
  EXPECT_EQ(serial->bioscom(2, 0, 0), 0x8000);

  Pty back;
  ASSERT_FALSE(back.slave.empty());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(back.slave, link);
  // Frames keep going out on the dead line; within a reopen interval or two the link is back.
  int word = 0x8000;
  for (int i = 0; i < 40 && (word & 0x8000); ++i) {
    clock.sleep_for(50'000);
    word = serial->bioscom(1, 0x02, 0);
  }
  EXPECT_EQ(word & 0x8000, 0);
  EXPECT_EQ(back.read(1), std::vector<std::uint8_t>{0x02});
  termios t = back.attrs();
  EXPECT_EQ(cfgetospeed(&t), speed_t(B2400)) << "the rate is applied again";
  EXPECT_EQ(t.c_lflag & ICANON, 0u);
  serial.reset();
  std::ifstream in(trace);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);)
    if (line.compare(10, 3, " * ") == 0) events.push_back(line.substr(13));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "port 1: opened " + link.string(),
                        "port 1: hang-up: the device went away; it is looked for again",
                        "port 1: reopened " + link.string(),
                    }));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace okavin
