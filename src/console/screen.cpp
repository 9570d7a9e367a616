/*
 * A text screen is kept in memory as a grid of cells with a cursor and a current attribute, both
 * counted and applied as on a PC text console. Strings and formatted output all go through putch,
 * which handles control characters, wrapping and scrolling. The generation counter rises when
 * cells are written or the bell rings, but not when only the cursor moves.
 */
#include "console/screen.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace okavin {

Screen::Screen() { clrscr(); }

void Screen::textcolor(int color) {
  // The low four bits are the colour and bit 7 is blink: 0x84 gives colour 4, blinking.
  attr_.fg = static_cast<std::uint8_t>(color & 0x0F);
  attr_.blink = (color & 0x80) != 0;
}

void Screen::textbackground(int color) { attr_.bg = static_cast<std::uint8_t>(color & 0x07); }

void Screen::gotoxy(int x, int y) {
  // A position off the screen leaves the cursor where it was.
  if (x < 1 || x > kCols || y < 1 || y > kRows) return;
  x_ = x;
  y_ = y;
}

void Screen::putch(int c) {
  const auto ch = static_cast<std::uint8_t>(c);
  switch (ch) {
    case 0x07:
      ++bells_;
      ++generation_;
      return;
    case '\r':
      x_ = 1;
      return;
    case '\n':
      // The column stays as it is, so starting a fresh line takes both \r and \n.
      if (++y_ > kRows) {
        scroll();
        y_ = kRows;
      }
      return;
    case '\b':
      if (x_ > 1) --x_;
      return;
    default:
      break;
  }
  cells_[y_ - 1][x_ - 1] = Cell{ch, attr_};
  ++generation_;
  // The cursor wraps at once, so filling the bottom right cell scrolls the screen.
  if (++x_ > kCols) {
    x_ = 1;
    if (++y_ > kRows) {
      scroll();
      y_ = kRows;
    }
  }
}

void Screen::cputs(std::string_view text) {
  for (char c : text) putch(static_cast<unsigned char>(c));
}

int Screen::cprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vcprintf(format, args);
  va_end(args);
  return n;
}

int Screen::vcprintf(const char* format, va_list args) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  // The terminator needs a place too: 255 characters fit, 256 take the second pass.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    cputs(std::string_view(small, static_cast<size_t>(n)));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    cputs(std::string_view(big.data(), static_cast<size_t>(n)));
  }
  va_end(again);
  return n;
}

void Screen::clrscr() {
  for (auto& row : cells_)
    for (auto& cell : row) cell = Cell{' ', attr_};
  x_ = 1;
  y_ = 1;
  ++generation_;
}

// Positions count from 1 and are not checked here; the caller must keep them on the screen.
const Cell& Screen::at(int x, int y) const { return cells_[y - 1][x - 1]; }

void Screen::put_cell(int x, int y, const Cell& cell) {
  if (x < 1 || x > kCols || y < 1 || y > kRows) return;
  cells_[y - 1][x - 1] = cell;
  ++generation_;
}

std::string Screen::text(int y, int x1, int x2) const {
  std::string out;
  // Both ends are included; x1 beyond x2 gives an empty string.
  for (int x = x1; x <= x2; ++x) out.push_back(static_cast<char>(at(x, y).ch));
  return out;
}

void Screen::scroll() {
  // Going from the top down copies each row before it is overwritten.
  for (int y = 1; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) cells_[y - 1][x] = cells_[y][x];
  for (auto& cell : cells_[kRows - 1]) cell = Cell{' ', attr_};
  ++generation_;
}

}  // namespace okavin
