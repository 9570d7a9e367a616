/*
 * Typing is collected as text and echoed cell by cell, and Enter hands the text to the parser. For
 * each echoed character the cell it covered is remembered, so Backspace and a refused answer can
 * restore the screen exactly. The typed text and the echo list grow and shrink together.
 */
#include "console/line_input.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace okavin {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

int digit_value(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  // A letter has a value in either base but is refused when too large: 'a' is 10, no digit in base
  // 10.
  return d < base ? d : -1;
}

struct Echoed {
  int x, y;
  Cell under;  // what the character covered
};

}  // namespace

std::optional<std::int16_t> parse_number(std::string_view text, int base) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (base == 16 && i + 1 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X'))
    i += 2;
  std::uint16_t value = 0;  // unsigned 16-bit arithmetic wraps as the 16-bit int did
  std::size_t digits = 0;
  // The product fits in an int, so only the cast wraps: 70000 becomes 4464, and 65535 ends up as
  // -1.
  for (int d; i < text.size() && (d = digit_value(text[i], base)) >= 0; ++i, ++digits)
    value = static_cast<std::uint16_t>(value * base + d);
  // Catches empty text, a lone sign and a bare "0x".
  if (digits == 0) return std::nullopt;
  while (i < text.size() && blank(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

int read_number(Screen& screen, const std::function<int()>& next_key, int base,
                const std::function<bool(int)>& accept) {
  const int start_x = screen.wherex(), start_y = screen.wherey();
  // Stopping short of the last column keeps the cursor on this row after the final character; the
  // lower bound of 1 still allows an answer in a field that starts there.
  const std::size_t room =
      static_cast<std::size_t>(std::max(1, std::min(kFieldLength, Screen::kCols - start_x)));
  std::string typed;
  std::vector<Echoed> echo;

  // Needs a non-empty echo; undoing the newest character first leaves the cursor where that
  // character stood.
  auto take_back = [&] {
    screen.put_cell(echo.back().x, echo.back().y, echo.back().under);
    screen.gotoxy(echo.back().x, echo.back().y);
    echo.pop_back();
    typed.pop_back();
  };

  for (;;) {
    const int key = next_key();
    const int ch = key & 0xFF;
    if (ch == '\r') {
      // Also true for empty text, so a plain Enter keeps waiting.
      if (std::all_of(typed.begin(), typed.end(), blank)) continue;  // no answer yet
      const auto value = parse_number(typed, base);
      if (value && (!accept || accept(*value))) return *value;
      while (!echo.empty()) take_back();
      screen.gotoxy(start_x, start_y);
    } else if (ch == 0x08) {
      if (!echo.empty()) take_back();
    } else if (ch >= 0x20 && ch < 0x7F && typed.size() < room) {
      const int x = screen.wherex(), y = screen.wherey();
      // The old cell must be saved before the character overwrites it.
      echo.push_back({x, y, screen.at(x, y)});
      typed.push_back(static_cast<char>(ch));
      // A field that starts in the last column holds one character there; writing it the console's
      // way would wrap the cursor to the next row, or scroll the whole screen on row 25.
      if (x < Screen::kCols) screen.putch(ch);
      else screen.put_cell(x, y, Cell{static_cast<std::uint8_t>(ch), screen.current()});
    }
  }
}

}  // namespace okavin
