#pragma once
// What a cell of the model looks like on a terminal: its glyph's bytes and the pen (colours,
// attributes, line-drawing set) that draws it, from the terminal's capabilities. Pure: the renderer
// (terminal_cells.cpp) and the tests share it.
#include <cstdint>
#include <string>

#include "console/screen.hpp"

namespace okavin {

enum class Colours { none, eight, sixteen };

// The terminal's strings (terminfo, padding marks taken out; empty where it has none) and flags.
struct TermCaps {
  std::string cup, hpa, vpa, cuf, cuf1, cr, cud1, ech, clear, sgr0, bold, blink, setaf, setab, smacs, rmacs, civis,
      cnorm, bel, smcup, rmcup, rmkx;
  std::string acsc;  // pairs of a VT100 line-drawing character and the terminal's own for it
  int colours = 0;   // how many colours setaf takes
  bool bce = false;  // erasing fills with the current background
  bool am = false, xenl = false;  // wraps at the last column; holds the wrap back until the next glyph
};

// The terminal's attributes as the renderer last set them.
struct Pen {
  bool known = false;       // false: not known until the next sgr0
  short fg = -1, bg = -1;   // terminal colour numbers; -1 the terminal's default
  bool bold = false, blink = false, acs = false;
};

struct Look {
  short fg = -1, bg = -1;
  bool bold = false, blink = false, acs = false;
  bool blank = false;      // a blank: only its background shows, any text colour or attribute draws it
  bool drawn = false;      // false: nothing of ours is known to be there
  std::uint8_t size = 0;   // the glyph's bytes
  char glyph[4] = {};

  // Looks the same on the screen.
  bool operator==(const Look& other) const;
  // The pen draws it as it is.
  bool fits(const Pen& pen) const;
};

class Looks {
 public:
  Looks() = default;
  Looks(const TermCaps& caps, bool utf8);
  Look of(const Cell& cell) const;
  Colours colours() const { return colours_; }

 private:
  Colours colours_ = Colours::none;
  bool utf8_ = false;
  bool acs_ = false;       // the terminal has a line-drawing set
  char acs_map_[128] = {};  // VT100 character to the terminal's, 0 where it has none
};

}  // namespace okavin
