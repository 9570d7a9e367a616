// The renderer and the key reader on a real pseudo-terminal: a child process runs a Terminal on the
// slave side and reports every key it reads through a pipe; the test plays the terminal on the master.
#include "console/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "operations/platform.hpp"
#include "support/comma_locale.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

constexpr int kChildTermiosChanged = 99;
constexpr int kChildNumbersFollowLocale = 96;

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

[[noreturn]] void run_child(int report, const char* term, const char* locale) {
  setenv("TERM", term, 1);
  setenv("LC_ALL", locale, 1);
  termios before{}, after{};
  tcgetattr(STDIN_FILENO, &before);
  int status = 0;
  try {
    Screen s;
    Terminal t(s);
    Keyboard kb(t);
    // The terminal takes the user's character set, never the form of numbers.
    if (std::strcmp(std::localeconv()->decimal_point, ".") != 0) _exit(kChildNumbersFollowLocale);
    s.textcolor(4);
    s.textbackground(7);
    s.gotoxy(10, 5);
    s.cputs("\xDA\xC4\xBF OKAVIN\a");
    try {
      for (;;) {
        const auto key = static_cast<std::uint16_t>(kb.bioskey(0));
        if (::write(report, &key, sizeof key) != sizeof key) _exit(98);
        s.gotoxy(1, 2);
        s.cprintf("key %04x", key);
      }
    } catch (const ProgramExit& e) {
      status = e.status;
    }
  } catch (...) {
    _exit(97);
  }
  tcgetattr(STDIN_FILENO, &after);
  _exit(same_modes(before, after) ? status : kChildTermiosChanged);
}

struct TerminalOnPty : okavin::test::RealTime<TerminalOnPty, ::testing::Test> {
  const char* term = "xterm-256color";
  const char* locale = "C.UTF-8";
  pid_t pid = -1;
  int master = -1;
  int report = -1;
  std::string output;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 25;
    pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(fds[1], term, locale);
    }
    ::close(fds[1]);
    report = fds[0];
  }
  void TearDown() override {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    if (report >= 0) ::close(report);
  }

  void type(std::string_view bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  }

  // Reads what the child writes to the terminal and reports, until `done` holds or a generous bound
  // passes (the bound only keeps a broken build from hanging the run).
  template <class Done>
  bool pump(Done done) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!done()) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 20) return false;
      pollfd fds[2] = {{master, POLLIN, 0}, {report, POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      char buf[4096];
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
      }
      if (fds[1].revents & POLLIN) {
        std::uint16_t key;
        if (::read(report, &key, sizeof key) == sizeof key) keys.push_back(key);
      }
      if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN) &&
          !(fds[1].revents & POLLIN))
        return done();
    }
    return true;
  }
  bool shows(std::string_view text, std::size_t from = 0) {
    return pump([&] { return output.find(text, from) != std::string::npos; });
  }
  bool got_keys(std::size_t n) {
    return pump([&] { return keys.size() >= n; });
  }

  std::vector<std::uint16_t> keys;
};

TEST_F(TerminalOnPty, DrawsKeysDecodeResizesRedrawAndTheTerminalComesBack) {
  // Box characters as Unicode in a UTF-8 locale, the bell as the terminal's bell.
  ASSERT_TRUE(shows("\u250c\u2500\u2510 OKAVIN")) << testing::PrintToString(output);
  ASSERT_TRUE(shows("\a"));

  // Raw bytes become key codes; a lone ESC becomes Esc once nothing follows it.
  type("a\x1b[A\r\x1bOP");
  ASSERT_TRUE(got_keys(4));
  type("\x1b");
  ASSERT_TRUE(got_keys(5));
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{0x1E61, 0x4800, 0x1C0D, 0x3B00, 0x011B}));
  ASSERT_TRUE(shows("011b"));  // drawn before the next wait (only the changed cells go out)

  // Too small: the message; a key typed meanwhile is dropped with a bell. Once the screen fits again
  // it is drawn anew, and the next key is the next one typed.
  resize(60, 20);
  ASSERT_TRUE(shows("OKAVIN needs a terminal of at least 80x24; this one is 60x20"));
  std::size_t mark = output.size();
  type("b");
  ASSERT_TRUE(shows("\a", mark));
  mark = output.size();
  resize(80, 24);
  ASSERT_TRUE(shows("\u250c\u2500\u2510 OKAVIN", mark));
  type("c");
  ASSERT_TRUE(got_keys(6));
  EXPECT_EQ(keys.back(), 0x2E63) << "the key typed while the message showed came after all";

  // Ctrl+C leaves like the Warned way out, with the terminal's modes as they were.
  type("\x03");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Without a UTF-8 locale the boxes are the terminal's line drawing set (xterm: ESC ( 0, then l q k).
struct TerminalOnPlainPty : okavin::test::RealTime<TerminalOnPlainPty, TerminalOnPty> {
  TerminalOnPlainPty() { locale = "C"; term = "xterm"; }
};

TEST_F(TerminalOnPlainPty, DrawsBoxesWithTheLineDrawingSet) {
  ASSERT_TRUE(shows("lqk")) << testing::PrintToString(output);
  EXPECT_NE(output.find("\x1b(0"), std::string::npos);
  EXPECT_EQ(output.find("\u250c"), std::string::npos);
  // The text after the boxes in the terminal's own set again (the blank between may go either way).
  ASSERT_TRUE(shows("OKAVIN"));
  EXPECT_LT(output.find("\x1b(B", output.find("lqk")), output.find("OKAVIN")) << testing::PrintToString(output);
  type("\x03");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A user's locale with a decimal comma: its character set is taken (Unicode boxes), its numbers not.
struct TerminalInACommaLocale : okavin::test::RealTime<TerminalInACommaLocale, TerminalOnPty> {
  void SetUp() override {
    if (test::comma_locale().empty()) {
      if (std::getenv("CI")) ADD_FAILURE() << "no comma-decimal locale to be had (the locales package)";
      GTEST_SKIP() << "no comma-decimal locale to be had";
    }
    locale = test::comma_locale().c_str();
    TerminalOnPty::SetUp();
  }
};

TEST_F(TerminalInACommaLocale, TakesTheCharacterSetOnly) {
  ASSERT_TRUE(shows("\u250c\u2500\u2510 OKAVIN")) << testing::PrintToString(output);
  type("\x03");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "exit status " << WEXITSTATUS(status);
}

struct TerminalSetUp : okavin::test::RealTime<TerminalSetUp> {};

// Keys typed while the program does not read the keyboard are still there when it ends: they are
// discarded with the terminal's settings put back, so that the shell does not run a pasted command.
TEST_F(TerminalSetUp, TypeAheadDoesNotReachTheShell) {
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    {
      Screen s;
      Terminal t(s);
      Keyboard kb(t);
      const auto key = static_cast<std::uint16_t>(kb.bioskey(0));
      if (::write(report[1], &key, sizeof key) != sizeof key) _exit(98);
      char c;
      if (::read(go[0], &c, 1) != 1) _exit(97);  // busy elsewhere: the keyboard is not read
    }
    _exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);
  // The parent's own hold on the terminal, to see what is left in it once the program is gone.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(::write(master, "a", 1), 1);
  std::uint16_t key = 0;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20'000), 0);
  ASSERT_EQ(::read(report[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
  const std::string typed = "echo typed-ahead\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::usleep(50'000);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  // Keep the master drained while the child ends (its output must not block it).
  int status = 0;
  for (;;) {
    char buf[4096];
    pollfd m{master, POLLIN, 0};
    if (::poll(&m, 1, 50) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON) << "the terminal is cooked again";
  char left[64];
  const ssize_t n = ::read(slave, left, sizeof left);
  EXPECT_LT(n, 1) << "left for the shell: " << std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(slave);
  ::close(master);
  ::close(go[1]);
  ::close(report[0]);
}

// A terminal type that cannot place the cursor is refused before anything is drawn on it, naming
// TERM; one that can (even without colours) is taken.
TEST_F(TerminalSetUp, RefusesATerminalThatCannotPlaceTheCursor) {
  const struct {
    const char* term;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"dumb", "TERM=dumb: this terminal cannot place the cursor, which the console's screen needs; start it "
               "in one that can (TERM=xterm, linux, screen ...)"},
      {"vt100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TERM", c.term, 1);
      try {
        Screen s;
        Terminal t(s);
      } catch (const std::runtime_error& e) {
        (void)!::write(report[1], e.what(), std::strlen(e.what()));
        _exit(1);
      }
      _exit(0);
    }
    ::close(report[1]);
    std::string said, drawn;
    char buf[1024];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) drawn.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::close(master);
    EXPECT_EQ(said, c.refusal);
    EXPECT_EQ(WEXITSTATUS(status), c.refusal.empty() ? 0 : 1);
    if (!c.refusal.empty()) {
      EXPECT_EQ(drawn, "") << "written to a terminal that was refused";
    }
  }
}

TEST_F(TerminalSetUp, RefusesToStartWithoutATerminalOnStandardInput) {
  const int saved = ::dup(STDIN_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  ::dup2(null, STDIN_FILENO);
  Screen s;
  std::string message;
  try {
    Terminal t(s);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);
  EXPECT_NE(message.find("must be a terminal"), std::string::npos) << message;
}

}  // namespace
}  // namespace okavin
