// The Terminal's renderer: the cell model drawn on the terminal, only what changed since the last
// flush, with the shortest cursor move the terminal has and a colour or attribute sent only where
// the pen must change; the message while the terminal is too small.
#include "console/terminal.hpp"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace okavin {
namespace {

constexpr int kMinCols = Screen::kCols;
constexpr int kMinRows = Screen::kRows - 1;  // row 25 may stay hidden
// What a move after an erase costs at least, weighed against writing the blanks instead.
constexpr std::size_t kMoveAfterErase = 4;

}  // namespace

std::string Terminal::with(const std::string& cap, int p1, int p2) {
  if (cap.empty()) return {};
  const char* s = tiparm(cap.c_str(), p1, p2);
  return s ? s : "";
}

void Terminal::write_out() {
  std::size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the terminal has gone: the key read tells
    }
  }
  out_.clear();
}

void Terminal::invalidate() {
  shadow_valid_ = false;
  message_shown_ = false;
}

bool Terminal::check_resize() {
  char sink[64];
  bool woken = false;
  while (::read(wake_fd(), sink, sizeof sink) > 0) woken = true;
  if (!woken && size_known_) return false;
  size_known_ = true;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    lines_ = ws.ws_row;
    cols_ = ws.ws_col;
  } else {
    lines_ = std::max(0, tigetnum(const_cast<char*>("lines")));
    cols_ = std::max(0, tigetnum(const_cast<char*>("cols")));
  }
  too_small_ = cols_ < kMinCols || lines_ < kMinRows;
  invalidate();
  return true;
}

void Terminal::reset_pen() {
  // The line-drawing set goes off by its own string: sgr0 need not include it.
  if (!pen_.known || pen_.acs) put(caps_.rmacs);
  put(caps_.sgr0);
  pen_ = Pen{};
  pen_.known = true;
}

void Terminal::set_pen(const Look& look) {
  if (look.fits(pen_)) return;
  // Bold and blinking go off only with everything else.
  if (!pen_.known || (!look.blank && ((pen_.bold && !look.bold) || (pen_.blink && !look.blink)))) reset_pen();
  if (!look.blank) {
    if (look.bold && !pen_.bold) put(caps_.bold), pen_.bold = true;
    if (look.blink && !pen_.blink) put(caps_.blink), pen_.blink = true;
    if (look.fg != pen_.fg && look.fg >= 0) put(with(caps_.setaf, look.fg)), pen_.fg = look.fg;
    if (look.acs != pen_.acs) put(look.acs ? caps_.smacs : caps_.rmacs), pen_.acs = look.acs;
  }
  if (look.bg != pen_.bg && look.bg >= 0) put(with(caps_.setab, look.bg)), pen_.bg = look.bg;
}

void Terminal::move_to(int x, int y) {
  if (at_x_ == x && at_y_ == y) return;
  std::string best = with(caps_.cup, y - 1, x - 1);
  auto consider = [&best](std::string way) {
    if (!way.empty() && way.size() < best.size()) best = std::move(way);
  };
  if (at_x_ > 0 && at_y_ == y) {
    consider(with(caps_.hpa, x - 1));
    if (x > at_x_) {
      consider(x - at_x_ == 1 ? caps_.cuf1 : with(caps_.cuf, x - at_x_));
      // Writing again what the cells in between show, where the pen draws them as they are.
      std::string again;
      for (int i = at_x_; i < x && again.size() < best.size(); ++i) {
        const Look& shown = shadow_[y - 1][i - 1];
        if (!shown.drawn || !shown.fits(pen_)) {
          again.clear();
          break;
        }
        again.append(shown.glyph, shown.size);
      }
      consider(std::move(again));
    }
  } else if (at_x_ == x && at_y_ > 0) {
    consider(with(caps_.vpa, y - 1));
  }
  // The start of the next row (never past the last one, where a line feed would scroll).
  if (x == 1 && at_y_ > 0 && y == at_y_ + 1 && y <= lines_ && !caps_.cr.empty() && !caps_.cud1.empty())
    consider(caps_.cr + caps_.cud1);
  put(best);
  at_x_ = x;
  at_y_ = y;
}

Look Terminal::commonest_blank(int rows) const {
  int count[9] = {};  // by background, -1 to 7
  Look blank;
  for (int y = 1; y <= rows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x) {
      const Look look = looks_.of(screen_.at(x, y));
      if (look.blank && look.bg >= -1 && look.bg < 8 && ++count[look.bg + 1] > count[blank.bg + 1]) blank = look;
    }
  return blank;
}

void Terminal::draw_cells() {
  const int rows = std::min(lines_, static_cast<int>(Screen::kRows));
  for (int y = 1; y <= rows; ++y) {
    Look* shown = shadow_[y - 1];
    for (int x = 1; x <= Screen::kCols; ++x) {
      const Look look = looks_.of(screen_.at(x, y));
      if (shown[x - 1] == look) continue;
      // The last cell of the terminal's last row would scroll the screen on a terminal that wraps
      // at once: left as it is.
      if (x == cols_ && y == lines_ && caps_.am && !caps_.xenl) continue;
      move_to(x, y);
      set_pen(look);
      if (look.blank && caps_.bce) {
        // A run of blanks on one background, up to the last of them that changed, erased at once
        // where that costs less than writing them (the terminal fills with the pen's background).
        int last_changed = x;
        for (int end = x + 1; end <= Screen::kCols && looks_.of(screen_.at(end, y)) == look; ++end)
          if (!(shown[end - 1] == look)) last_changed = end;
        const int count = last_changed - x + 1;
        const std::string erase = with(caps_.ech, count);
        if (!erase.empty() && erase.size() + kMoveAfterErase < static_cast<std::size_t>(count)) {
          put(erase);
          std::fill(shown + x - 1, shown + last_changed, look);
          x = last_changed;
          continue;
        }
      }
      out_.append(look.glyph, look.size);
      shown[x - 1] = look;
      // After the last column the cursor waits in it for the next glyph where the terminal holds the
      // wrap back (xenl); elsewhere where it went depends on the terminal.
      at_x_ = x + 1;
      if (x == cols_) at_x_ = 0, at_y_ = caps_.xenl ? y : 0;
    }
  }
}

void Terminal::draw_too_small() {
  reset_pen();
  put(caps_.clear);
  char text[96];
  std::snprintf(text, sizeof text, "OKAVIN needs a terminal of at least %dx%d; this one is %dx%d", kMinCols,
                kMinRows, cols_, lines_);
  const int len = static_cast<int>(std::strlen(text));
  const int x = std::max(0, (cols_ - len) / 2);
  const int rows_used = (len + cols_ - 1) / std::max(1, cols_);
  put(with(caps_.cup, std::max(0, (lines_ - rows_used) / 2), x));
  out_ += text;
  at_x_ = at_y_ = 0;
}

void Terminal::flush() {
  check_resize();
  const bool rang = screen_.bells() != bells_heard_ || key_dropped_;
  const bool cells_changed = !shadow_valid_ || screen_.generation() != drawn_generation_;
  const bool cursor_moved = screen_.wherex() != cursor_x_ || screen_.wherey() != cursor_y_;
  if (too_small_ ? message_shown_ && !rang : !cells_changed && !cursor_moved && !rang) return;

  if (too_small_) {
    if (!message_shown_) {
      draw_too_small();
      if (cursor_visible_ != 0) put(caps_.civis), cursor_visible_ = 0;
      message_shown_ = true;
    }
  } else {
    const int rows = std::min(lines_, static_cast<int>(Screen::kRows));
    if (!shadow_valid_) {
      // From a cleared screen. Where the terminal is the screen's own size and erases in the pen's
      // background, it is cleared in the background most blanks have, and those need no drawing;
      // elsewhere nothing of ours is there yet.
      reset_pen();
      Look cleared;
      if (caps_.bce && cols_ == Screen::kCols && lines_ <= Screen::kRows) {
        cleared = commonest_blank(rows);
        set_pen(cleared);
      }
      put(caps_.clear);
      at_x_ = at_y_ = 1;
      for (auto& row : shadow_) std::fill(std::begin(row), std::end(row), cleared);
      shadow_valid_ = true;
    }
    if (cells_changed) {
      draw_cells();
      drawn_generation_ = screen_.generation();
    }
    cursor_x_ = screen_.wherex();
    cursor_y_ = screen_.wherey();
    const int visible = cursor_y_ <= rows ? 1 : 0;
    if (visible != cursor_visible_) put(visible ? caps_.cnorm : caps_.civis), cursor_visible_ = visible;
    if (visible) move_to(cursor_x_, cursor_y_);
  }
  if (rang) {
    bells_heard_ = screen_.bells();
    key_dropped_ = false;
    put(caps_.bel.empty() ? std::string("\a") : caps_.bel);
  }
  write_out();
}

}  // namespace okavin
