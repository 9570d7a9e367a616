#pragma once
// The node operations behind menu keys 1 to 7. Each draws over the menu screen and returns when its
// result is shown; the menu loop's Enter handling follows.
#include "console/platform.hpp"
#include "link/line_settings.hpp"

namespace okavin {

void polling_data(Platform& io, const LineSettings& line);  // key 1
void check_active(Platform& io, const LineSettings& line);  // key 2
void preset(Platform& io, const LineSettings& line);        // key 3
void set_divider(Platform& io, const LineSettings& line);   // key 4
void reset_node(Platform& io, const LineSettings& line);    // key 5
void setup(Platform& io, const LineSettings& line);         // key 6
void set_relay(Platform& io, const LineSettings& line);     // key 7

}  // namespace okavin
