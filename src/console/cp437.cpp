/*
 * Each byte indexes directly into a table of Unicode characters laid out in code page order.
 */
#include "console/cp437.hpp"

namespace okavin {
namespace {

// 0x00-0x1F, 0x20-0x7F, 0x80-0xFF in sixteen-character rows.
constexpr char16_t kGlyphs[] =
    u" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼"
    u"►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    u" !\"#$%&'()*+,-./"
    u"0123456789:;<=>?"
    u"@ABCDEFGHIJKLMNO"
    u"PQRSTUVWXYZ[\\]^_"
    u"`abcdefghijklmno"
    u"pqrstuvwxyz{|}~⌂"
    u"ÇüéâäàåçêëèïîìÄÅ"
    u"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    u"áíóúñÑªº¿⌐¬½¼¡«»"
    u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    u"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    u"αßΓπΣσµτΦΘΩδ∞φε∩"
    u"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";
// 256 glyphs and the terminating null; a missing or extra character would shift all those after
// it.
static_assert(sizeof kGlyphs / sizeof kGlyphs[0] == 257, "one glyph for every byte");

}  // namespace

char32_t cp437_to_unicode(std::uint8_t ch) {
  // The table holds a no-break space for 0xFF; callers get a plain space.
  return ch == 0xFF ? U' ' : static_cast<char32_t>(kGlyphs[ch]);
}

}  // namespace okavin
