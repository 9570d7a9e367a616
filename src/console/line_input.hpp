#pragma once
// Echoed number input at the cursor, the way the operator types a start-up answer or a node address.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "console/screen.hpp"

namespace okavin {

// Longest answer the field takes; it never reaches past column 79, so the echo never wraps.
inline constexpr int kFieldLength = 20;

// The number in `text` (base 10 or 16), wrapped to 16 bits like a 16-bit int. Leading and trailing blanks
// are allowed; decimal is an optional sign and digits, hexadecimal an optional sign, an optional 0x and
// hex digits. Anything else, or nothing, is not a number.
std::optional<std::int16_t> parse_number(std::string_view text, int base);

// Reads keys from `next_key` (full key codes, waiting) and echoes the typing at the cursor in the current
// colours until Enter ends a number that `accept` takes. Backspace takes back the last character; an
// Enter with nothing but blanks is no answer; a refused answer is wiped (the cells it covered come back)
// and read again at the same place. Keys without a character and other control codes are ignored.
int read_number(Screen& screen, const std::function<int()>& next_key, int base,
                const std::function<bool(int)>& accept = {});

}  // namespace okavin
