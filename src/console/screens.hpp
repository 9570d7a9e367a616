#pragma once
// The box primitive and the fixed screens: logo, menu, the operations' dialog box and result line.
#include <string_view>

#include "console/screen.hpp"

namespace okavin {

// The framed box filled with blanks; leaves frame_color on fill_color set and the cursor behind the last corner.
void draw_box(Screen& s, int left, int top, int right, int bottom, int frame_color, int fill_color);
void logo(Screen& s);
void menu(Screen& s);
// The shadowed red-on-grey box of every operation but Check active, with its title on the top edge.
void dialog_box(Screen& s, std::string_view title, int column);
// Row 19: the blue bar, the status text in light green at column 25, the blinking prompt at column 40.
void result_line(Screen& s, std::string_view status, std::string_view prompt);

// The maker's two lines on the logo screen (58 and 18 characters).
inline constexpr std::string_view kMakerLine1 = "Tessel Moor Instrument Works - counter and relay bus nodes";
inline constexpr std::string_view kMakerLine2 = "Tessel Moor, No. 7";

}  // namespace okavin
