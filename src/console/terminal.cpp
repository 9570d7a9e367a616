// The Terminal's set-up and restore: the terminal's type read from terminfo, its modes made raw and put
// back, the alternate screen, SIGWINCH.
#include "console/terminal.hpp"

// terminfo alone (libtinfo): the renderer writes the terminal's own strings itself.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/exit_guard.hpp"
#include "base/exit_status.hpp"

namespace okavin {
namespace {

// SIGWINCH wakes the key wait through this pipe.
int wake_pipe[2] = {-1, -1};
struct sigaction old_winch {};

void on_winch(int) {
  const int saved = errno;
  (void)!::write(wake_pipe[1], "w", 1);
  errno = saved;
}

// A terminfo string without its padding marks ($<5> and the like), or empty when the terminal has none.
std::string cap(const char* name) {
  const char* s = tigetstr(const_cast<char*>(name));
  // terminfo's own mark for "not a string capability" is the address -1.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  for (const char* p = s; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end) {
        p = end;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

// The terminal's type from terminfo; a type without cursor addressing (TERM=dumb, a printing
// terminal) would get the console's boxes as one line of text. Asked before anything is written to it.
TermCaps read_caps() {
  int error = 0;
  const char* type = std::getenv("TERM");
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK)
    throw std::runtime_error(std::string("cannot use the terminal type ") + (type ? type : "(TERM unset)"));
  TermCaps caps;
  caps.cup = cap("cup");
  if (caps.cup.empty()) {
    del_curterm(cur_term);
    throw std::runtime_error(std::string("TERM=") + (type ? type : "") +
                             ": this terminal cannot place the cursor, which the console's screen needs; "
                             "start it in one that can (TERM=xterm, linux, screen ...)");
  }
  caps.hpa = cap("hpa");
  caps.vpa = cap("vpa");
  caps.cuf = cap("cuf");
  caps.cuf1 = cap("cuf1");
  caps.cr = cap("cr");
  caps.cud1 = cap("cud1");
  caps.ech = cap("ech");
  caps.clear = cap("clear");
  caps.sgr0 = cap("sgr0");
  caps.bold = cap("bold");
  caps.blink = cap("blink");
  caps.setaf = cap("setaf");
  caps.setab = cap("setab");
  caps.smacs = cap("smacs");
  caps.rmacs = cap("rmacs");
  caps.acsc = cap("acsc");
  caps.civis = cap("civis");
  caps.cnorm = cap("cnorm");
  caps.bel = cap("bel");
  caps.smcup = cap("smcup");
  caps.rmcup = cap("rmcup");
  caps.rmkx = cap("rmkx");
  caps.colours = std::max(0, tigetnum(const_cast<char*>("colors")));
  caps.bce = tigetflag(const_cast<char*>("bce")) > 0;
  caps.am = tigetflag(const_cast<char*>("am")) > 0;
  caps.xenl = tigetflag(const_cast<char*>("xenl")) > 0;
  return caps;
}

}  // namespace

Terminal::Terminal(Screen& screen) : screen_(screen) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
    throw std::runtime_error("standard input and output must be a terminal");
  caps_ = read_caps();
  // The character set only (the choice of box characters needs it): numbers, the trace's times among
  // them, keep the C locale's form whatever the user's locale writes.
  std::setlocale(LC_CTYPE, "");
  looks_ = Looks(caps_, std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
    del_curterm(cur_term);
    throw std::runtime_error(std::string("cannot read the terminal settings: ") + std::strerror(errno));
  }
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    del_curterm(cur_term);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &old_winch);

  // Every byte as it is typed, nothing echoed, no signal keys (Ctrl+C is a key), Enter as CR.
  termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT | PARMRK | ICRNL | INLCR | IGNCR);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN | ECHO | ECHONL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw);
  guard_slot_ = remember_termios(STDIN_FILENO, saved_, caps_.rmcup + caps_.sgr0 + caps_.cnorm);
  remember_discard_input(guard_slot_);
  // The alternate screen, and the cursor keys in the form the key decoder reads unasked.
  put(caps_.smcup);
  put(caps_.rmkx);
  write_out();
  check_resize();
}

Terminal::~Terminal() {
  reset_pen();
  if (cursor_visible_ == 0) put(caps_.cnorm);
  if (lines_ > 0) put(with(caps_.cup, lines_ - 1, 0));
  put(caps_.rmcup);
  write_out();
  // Keys typed and never read belong to this program, not to the shell that gets the terminal back:
  // dropped last thing before the shell's settings come back, so that none typed meanwhile is left.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  forget_termios(guard_slot_);
  sigaction(SIGWINCH, &old_winch, nullptr);
  ::close(wake_pipe[0]);
  ::close(wake_pipe[1]);
  wake_pipe[0] = wake_pipe[1] = -1;
  del_curterm(cur_term);
}

int Terminal::wake_fd() { return wake_pipe[0]; }

}  // namespace okavin
