// The Terminal's renderer: the cell model drawn on the terminal, only what changed since the last
// flush, in the colours and glyphs the terminal has; the message while it is too small.
#include "console/terminal.hpp"

// Functions, not macros: ncurses' getch, clear and move would clash with names of ours.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console/cp437.hpp"

namespace okavin {
namespace {

constexpr int kMinCols = Screen::kCols;
constexpr int kMinRows = Screen::kRows - 1;  // row 25 may stay hidden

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

}  // namespace

void Terminal::invalidate() {
  shadow_valid_ = false;
  message_shown_ = false;
  clearok(curscr, TRUE);
}

bool Terminal::check_resize() {
  char sink[64];
  bool woken = false;
  while (::read(wake_fd(), sink, sizeof sink) > 0) woken = true;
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
}

}  // namespace okavin
