// The exit guard on a pty: what it puts back on the way out of a signal.
#include "base/exit_guard.hpp"
#include "support/realtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace okavin {
namespace {

struct ExitGuard : okavin::test::RealTime<ExitGuard> {};

// Keys typed ahead on the program's own terminal are discarded before its settings go back, so that
// the shell does not run them; a serial device's input is left alone.
TEST_F(ExitGuard, DiscardsTypeAheadOnTheTerminalOnly) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "serial device");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios saved{};
    ASSERT_EQ(::tcgetattr(slave, &saved), 0);
    termios raw = saved;
    cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

    const int slot = remember_termios(slave, saved);
    ASSERT_GE(slot, 0);
    if (terminal) remember_discard_input(slot);
    const std::string typed = "xy\necho typed-ahead\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::usleep(20'000);  // the pty hands the bytes over to the slave's side
    restore_all();

    termios now{};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_TRUE(now.c_lflag & ICANON) << "the settings came back";
    char buf[64];
    const ssize_t n = ::read(slave, buf, sizeof buf);
    if (terminal) {
      EXPECT_LT(n, 1) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      EXPECT_GT(n, 0) << "a serial device keeps what came in";
    }
    ::close(slave);
    ::close(master);
  }
}

}  // namespace
}  // namespace okavin
