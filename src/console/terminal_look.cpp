#include "console/terminal_look.hpp"

#include <algorithm>

#include "console/cp437.hpp"

namespace okavin {
namespace {

// The DOS colours in CGA order onto the ANSI ones (black, red, green, yellow, blue, magenta, cyan,
// white).
constexpr short kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A glyph where the locale cannot show Unicode: plain ASCII, or a character of the VT100 line-drawing
// set with the ASCII that stands in for it where the terminal has no such set.
struct Plain {
  char vt100;  // 0: plain ASCII only
  char ascii;
};

Plain plain_glyph(std::uint8_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return {0, static_cast<char>(ch)};
  switch (ch) {
    case 0xB3: case 0xBA: return {'x', '|'};
    case 0xC4: case 0xCD: return {'q', '-'};
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return {'l', '+'};
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return {'k', '+'};
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return {'m', '+'};
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return {'j', '+'};
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return {'t', '+'};
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return {'u', '+'};
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return {'w', '+'};
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return {'v', '+'};
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return {'n', '+'};
    case 0xB0: case 0xB1: case 0xB2: return {'a', ':'};
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: case 0xFE: return {'0', '#'};
    case 0xF8: return {'f', '\''};
    case 0xF1: return {'g', '#'};
    case 0xF9: case 0xFA: case 0x07: return {'~', 'o'};
    case 0x18: case 0x1E: return {'-', '^'};
    case 0x19: case 0x1F: return {'.', 'v'};
    case 0x1A: case 0x10: return {'+', '>'};
    case 0x1B: case 0x11: return {',', '<'};
    case 0x00: case 0xFF: return {0, ' '};
    default: return {0, '?'};
  }
}

void put_utf8(char32_t c, Look& look) {
  auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (c < 0x80) {
    look.glyph[0] = byte(c);
    look.size = 1;
  } else if (c < 0x800) {
    look.glyph[0] = byte(0xC0 | (c >> 6));
    look.glyph[1] = byte(0x80 | (c & 0x3F));
    look.size = 2;
  } else {
    look.glyph[0] = byte(0xE0 | (c >> 12));
    look.glyph[1] = byte(0x80 | ((c >> 6) & 0x3F));
    look.glyph[2] = byte(0x80 | (c & 0x3F));
    look.size = 3;
  }
}

}  // namespace

bool Look::operator==(const Look& other) const {
  if (drawn != other.drawn || blank != other.blank || bg != other.bg) return false;
  if (blank) return true;
  return fg == other.fg && bold == other.bold && blink == other.blink && acs == other.acs &&
         size == other.size && std::equal(glyph, glyph + size, other.glyph);
}

bool Look::fits(const Pen& pen) const {
  if (!pen.known || bg != pen.bg) return false;
  return blank || (fg == pen.fg && bold == pen.bold && blink == pen.blink && acs == pen.acs);
}

Looks::Looks(const TermCaps& caps, bool utf8) : utf8_(utf8) {
  if (!caps.setaf.empty() && !caps.setab.empty())
    colours_ = caps.colours >= 16 ? Colours::sixteen : caps.colours >= 8 ? Colours::eight : Colours::none;
  acs_ = !caps.smacs.empty() && !caps.rmacs.empty();
  for (std::size_t i = 0; i + 1 < caps.acsc.size(); i += 2) {
    const auto from = static_cast<unsigned char>(caps.acsc[i]);
    if (from < 128) acs_map_[from] = caps.acsc[i + 1];
  }
}

Look Looks::of(const Cell& cell) const {
  Look look;
  look.drawn = true;
  const int fg = cell.attr.fg & 15, bg = cell.attr.bg & 7;
  std::uint8_t ch = cell.ch;
  look.blink = cell.attr.blink;
  // Text in its background's colour cannot be seen: a blank shows the same and costs one byte, not a
  // box character's three (the one-colour boxes are full of them).
  if (colours_ != Colours::none && fg == bg) ch = ' ';
  switch (colours_) {
    case Colours::sixteen:
      look.fg = static_cast<short>(kAnsi[fg & 7] + (fg & 8));
      look.bg = kAnsi[bg];
      break;
    case Colours::eight:
      look.fg = kAnsi[fg & 7];
      look.bg = kAnsi[bg];
      look.bold = (fg & 8) != 0;
      break;
    case Colours::none:
      look.bold = (fg & 8) != 0;
      break;
  }
  if (utf8_) {
    put_utf8(cp437_to_unicode(ch), look);
  } else {
    const Plain plain = plain_glyph(ch);
    const char drawn = plain.vt100 && acs_ ? acs_map_[static_cast<unsigned char>(plain.vt100)] : '\0';
    look.acs = drawn != 0;
    look.glyph[0] = drawn ? drawn : plain.ascii;
    look.size = 1;
  }
  look.blank = look.size == 1 && look.glyph[0] == ' ' && !look.acs;
  if (look.blank) look.fg = -1, look.bold = look.blink = false;
  return look;
}

}  // namespace okavin
