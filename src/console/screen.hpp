#pragma once
// The 80x25 text screen as a grid of cells, with the PC console's write rules: one current colour,
// a 1-based cursor, wrap at column 80, scroll only when writing past the last cell, a bell that takes
// no cell. A renderer draws it on a real terminal; tests read it cell by cell.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace okavin {

struct Attr {
  std::uint8_t fg = 7;  // 0-15
  std::uint8_t bg = 0;  // 0-7
  bool blink = false;
  bool operator==(const Attr&) const = default;
};

struct Cell {
  std::uint8_t ch = ' ';  // code page 437
  Attr attr;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;

  Screen();

  void textcolor(int color);       // low four bits foreground, +128 blink
  void textbackground(int color);  // low three bits only
  void gotoxy(int x, int y);       // 1-based; out-of-range positions are ignored
  void putch(int c);
  void cputs(std::string_view text);
  int cprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vcprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void clrscr();  // blanks in the current colours, cursor to (1, 1)

  int wherex() const { return x_; }
  int wherey() const { return y_; }
  Attr current() const { return attr_; }
  const Cell& at(int x, int y) const;  // 1-based
  // Characters of row y from column x1 to x2 (inclusive), as raw code page 437 bytes.
  std::string text(int y, int x1 = 1, int x2 = kCols) const;
  int bells() const { return bells_; }
  // Puts a cell back as it was (line input restores what its echo covered); the cursor stays.
  void put_cell(int x, int y, const Cell& cell);
  // Bumped on every change, so a renderer can tell whether there is anything to draw.
  std::uint64_t generation() const { return generation_; }

 private:
  void scroll();
  Cell cells_[kRows][kCols];
  Attr attr_;
  int x_ = 1, y_ = 1;
  int bells_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace okavin
