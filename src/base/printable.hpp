#pragma once
// Text from outside the program (a device path, a file name) made safe to show on the screen or in a
// message line: control characters and the backslash are escaped, and a text too long for its place is
// shortened in the middle, so both of its ends stay readable.
#include <cstddef>
#include <string>
#include <string_view>

namespace okavin {

// "\n", "\r", "\t", "\\" and "\xHH" for the other control characters and DEL; longer than `max`
// characters (after escaping), the middle gives way to "..." (an escape is never cut in two).
std::string printable(std::string_view text, std::size_t max = std::string::npos);

}  // namespace okavin
