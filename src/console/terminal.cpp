#include "console/terminal.hpp"

// Functions, not macros: ncurses' getch, clear and move would clash with names of ours.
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

// The DOS colours in CGA order onto the ANSI ones.
constexpr short kAnsi[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                            COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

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

// The console draws at fixed places: a terminal type without cursor addressing (TERM=dumb, a
// printing terminal) would get its boxes as one line of text. Asked before anything is written to it.
void refuse_without_cursor_addressing() {
  int error = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return;  // unknown: newterm tells
  const bool places_cursor = !cap("cup").empty();
  del_curterm(cur_term);
  if (places_cursor) return;
  const char* type = std::getenv("TERM");
  throw std::runtime_error(std::string("TERM=") + (type ? type : "") +
                           ": this terminal cannot place the cursor, which the console's screen needs; "
                           "start it in one that can (TERM=xterm, linux, screen ...)");
}

}  // namespace

Terminal::Terminal(Screen& screen) : screen_(screen) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
    throw std::runtime_error("standard input and output must be a terminal");
  refuse_without_cursor_addressing();
  // The character set only (ncursesw and the choice of box characters need it): numbers, the trace's
  // times among them, keep the C locale's form whatever the user's locale writes.
  std::setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0)
    throw std::runtime_error(std::string("cannot read the terminal settings: ") + std::strerror(errno));

  // Ours before ncurses starts, so that ncurses keeps its own resize handler out.
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &old_winch);

  SCREEN* term = newterm(nullptr, stdout, stdin);
  if (term == nullptr) {
    sigaction(SIGWINCH, &old_winch, nullptr);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    const char* type = std::getenv("TERM");
    throw std::runtime_error(std::string("cannot use the terminal type ") + (type ? type : "(TERM unset)"));
  }
  term_ = term;
  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);  // keys are decoded from the raw bytes
  leaveok(stdscr, FALSE);
  guard_slot_ = remember_termios(STDIN_FILENO, saved_, cap("rmcup") + cap("sgr0") + cap("cnorm"));
  remember_discard_input(guard_slot_);

  if (has_colors() && start_color() == OK) {
    // Clearing then means the terminal's own erase instead of a screenful of coloured blanks.
    use_default_colors();
    if (COLORS >= 16 && COLOR_PAIRS > 8 * 16) {
      colours_ = Colours::sixteen;
      for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < 16; ++fg)
          init_pair(static_cast<short>(1 + fg + 16 * bg), static_cast<short>(kAnsi[fg & 7] + (fg & 8)),
                    kAnsi[bg]);
    } else if (COLOR_PAIRS > 8 * 7) {
      // Eight colours: bright through bold.
      colours_ = Colours::eight;
      for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0, n = 0; fg < 8; ++fg)
          if (fg != bg) init_pair(static_cast<short>(1 + 7 * bg + n++), kAnsi[fg], kAnsi[bg]);
    }
  }

  check_resize();
}

Terminal::~Terminal() {
  endwin();
  delscreen(static_cast<SCREEN*>(term_));
  // Keys typed and never read belong to this program, not to the shell that gets the terminal back:
  // dropped last thing before the shell's settings come back, so that none typed meanwhile is left.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  forget_termios(guard_slot_);
  sigaction(SIGWINCH, &old_winch, nullptr);
  ::close(wake_pipe[0]);
  ::close(wake_pipe[1]);
  wake_pipe[0] = wake_pipe[1] = -1;
}

int Terminal::wake_fd() { return wake_pipe[0]; }

}  // namespace okavin
