#pragma once
// Code page 437 as Unicode: what each byte of a cell looks like on the PC screen.
#include <cstdint>

namespace okavin {

// The glyph of `ch`; 0x00 and 0xFF show as blanks, 0x01-0x1F and 0x7F as the PC's symbol glyphs.
char32_t cp437_to_unicode(std::uint8_t ch);

}  // namespace okavin
