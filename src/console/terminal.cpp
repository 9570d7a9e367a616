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
#include "console/cp437.hpp"

namespace okavin {
namespace {

constexpr int kMinCols = Screen::kCols;
constexpr int kMinRows = Screen::kRows - 1;  // row 25 may stay hidden
constexpr int kEscWaitMs = 100;             // how long a lone ESC waits for the rest of a sequence

// SIGWINCH wakes the key wait through this pipe.
int wake_pipe[2] = {-1, -1};
struct sigaction old_winch {};

void on_winch(int) {
  const int saved = errno;
  (void)!::write(wake_pipe[1], "w", 1);
  errno = saved;
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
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

// Line drawing where the locale cannot show Unicode: the single-line boxes and a few symbols through
// the terminal's alternate character set, plain ASCII for the rest.
chtype ascii_glyph(std::uint8_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return ch;
  switch (ch) {
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
    case 0xF8: return ACS_DEGREE;
    case 0xF1: return ACS_PLMINUS;
    case 0xF9: case 0xFA: case 0x07: return ACS_BULLET;
    case 0xFE: return ACS_BLOCK;
    case 0x18: case 0x1E: return ACS_UARROW;
    case 0x19: case 0x1F: return ACS_DARROW;
    case 0x1A: case 0x10: return ACS_RARROW;
    case 0x1B: case 0x11: return ACS_LARROW;
    case 0x00: case 0xFF: return ' ';
    default: return '?';
  }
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

  io_stats_ = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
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
  if (io_stats_ >= 0) ::close(io_stats_);
}

std::uint64_t Terminal::written_now() const {
  if (io_stats_ < 0) return 0;
  char buf[512];
  const ssize_t n = ::pread(io_stats_, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* w = std::strstr(buf, "wchar:");
  return w ? std::strtoull(w + 6, nullptr, 10) : 0;
}

void Terminal::invalidate() {
  shadow_valid_ = false;
  message_shown_ = false;
  clearok(curscr, TRUE);
}

bool Terminal::check_resize() {
  char sink[64];
  bool woken = false;
  while (::read(wake_pipe[0], sink, sizeof sink) > 0) woken = true;
  if (!woken && size_known_) return false;
  size_known_ = true;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resizeterm(ws.ws_row, ws.ws_col);
  too_small_ = COLS < kMinCols || LINES < kMinRows;
  erase();
  invalidate();
  return true;
}

void Terminal::draw_cell(int x, int y, const Cell& cell) {
  const int fg = cell.attr.fg & 15, bg = cell.attr.bg & 7;
  attr_t attrs = cell.attr.blink ? A_BLINK : A_NORMAL;
  short pair = 0;
  std::uint8_t ch = cell.ch;
  // Text in its background's colour cannot be seen: a blank shows the same and costs one byte, not a
  // box character's three (the one-colour boxes are full of them).
  const bool unseen = colours_ != Colours::none && fg == bg;
  if (unseen) {
    ch = ' ';
    attrs = A_NORMAL;
  }
  switch (colours_) {
    case Colours::sixteen:
      pair = static_cast<short>(1 + fg + 16 * bg);
      break;
    case Colours::eight: {
      // Seven pairs per background (no text on its own colour), so that terminals with 64 pairs do.
      int f = fg & 7;
      if (fg & 8) attrs |= A_BOLD;
      if (f == bg) {  // no pair has text on its own colour: a blank (made above) takes any
        f = bg == 0 ? 7 : 0;
        if (fg & 8) attrs = (attrs & ~A_BOLD) | (bg == 0 ? A_DIM : A_BOLD);  // nearest there is
      }
      pair = static_cast<short>(1 + 7 * bg + (f < bg ? f : f - 1));
      break;
    }
    case Colours::none:
      if (fg & 8) attrs |= A_BOLD;
      break;
  }
  if (utf8_) {
    const wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(ch)), L'\0'};
    cchar_t cc;
    setcchar(&cc, text, attrs, pair, nullptr);
    mvadd_wch(y - 1, x - 1, &cc);
  } else {
    mvaddch(y - 1, x - 1, ascii_glyph(ch) | attrs | static_cast<chtype>(COLOR_PAIR(pair)));
  }
}

void Terminal::draw_too_small() {
  erase();
  char text[96];
  std::snprintf(text, sizeof text, "OKAVIN needs a terminal of at least %dx%d; this one is %dx%d", kMinCols,
                kMinRows, COLS, LINES);
  const int len = static_cast<int>(std::strlen(text));
  const int x = std::max(0, (COLS - len) / 2);
  const int rows_used = (len + COLS - 1) / std::max(1, COLS);
  mvaddstr(std::max(0, (LINES - rows_used) / 2), x, text);
}

void Terminal::flush() {
  check_resize();
  const bool rang = screen_.bells() != bells_heard_ || key_dropped_;
  const bool cells_changed = !shadow_valid_ || screen_.generation() != drawn_generation_;
  const bool cursor_moved = screen_.wherex() != cursor_x_ || screen_.wherey() != cursor_y_;
  if (too_small_ ? message_shown_ && !rang : !cells_changed && !cursor_moved && !rang) return;

  const std::uint64_t before = written_now();
  if (too_small_) {
    if (!message_shown_) {
      draw_too_small();
      if (cursor_visible_ != 0) curs_set(cursor_visible_ = 0);
      refresh();
      message_shown_ = true;
    }
  } else {
    const int rows = std::min(LINES, static_cast<int>(Screen::kRows));
    if (cells_changed) {
      for (int y = 1; y <= rows; ++y)
        for (int x = 1; x <= Screen::kCols; ++x) {
          const Cell& cell = screen_.at(x, y);
          Cell& seen = shadow_[y - 1][x - 1];
          if (shadow_valid_ && seen == cell) continue;
          draw_cell(x, y, cell);
          seen = cell;
        }
      shadow_valid_ = true;
      drawn_generation_ = screen_.generation();
    }
    cursor_x_ = screen_.wherex();
    cursor_y_ = screen_.wherey();
    const int visible = cursor_y_ <= rows ? 1 : 0;
    if (visible != cursor_visible_) curs_set(cursor_visible_ = visible);
    if (visible) move(cursor_y_ - 1, cursor_x_ - 1);
    refresh();
  }
  if (rang) {
    bells_heard_ = screen_.bells();
    key_dropped_ = false;
    beep();
  }
  bytes_written_ += written_now() - before;
}

bool Terminal::read_input(int timeout_ms, bool may_draw) {
  // Without drawing, the resize stays in the pipe for the next flush, which handles it.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], static_cast<short>(may_draw ? POLLIN : 0), 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) return false;  // a signal: the caller looks for a stop, then again
  if (fds[1].revents & POLLIN) {
    if (check_resize()) flush();
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    std::uint8_t buf[256];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
      throw ProgramExit{signal_status(SIGHUP)};  // the terminal has gone
    if (got > 0) {
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)), decoded_);
      last_byte_ms_ = now_ms();
    }
  }
  if (decoder_.pending() && now_ms() - last_byte_ms_ >= kEscWaitMs) decoder_.timed_out(decoded_);
  // A key pressed while the screen shows only the message cannot be meant for what it hides: dropped,
  // with a bell at the next flush. Ctrl+C still ends.
  for (const std::uint16_t key : decoded_) {
    if (too_small_ && key != kCtrlC) {
      key_dropped_ = true;
      continue;
    }
    keys_.push_back(key);
  }
  decoded_.clear();
  return true;
}

std::optional<std::uint16_t> Terminal::next_key(bool wait) {
  for (;;) {
    // A look between serial calls must not draw: it may fall between the bytes of a frame.
    read_input(0, wait);
    if (!keys_.empty()) {
      // While the screen cannot be shown, a waiting read holds the keys back; Ctrl+C still ends.
      if (!too_small_ || !wait) {
        const auto key = keys_.front();
        keys_.pop_front();
        return key;
      }
      if (std::find(keys_.begin(), keys_.end(), kCtrlC) != keys_.end()) return kCtrlC;
    }
    if (!wait) return std::nullopt;
    flush();
    const int timeout =
        decoder_.pending() ? static_cast<int>(std::max<std::int64_t>(0, last_byte_ms_ + kEscWaitMs - now_ms()))
                           : -1;
    if (!read_input(timeout, true)) return std::nullopt;
    if (!keys_.empty() && !too_small_) {
      const auto key = keys_.front();
      keys_.pop_front();
      return key;
    }
  }
}

}  // namespace okavin
