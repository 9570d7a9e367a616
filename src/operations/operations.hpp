#pragma once
// The node operations behind menu keys 1 to 7. Each draws over the menu screen and returns when its
// result is shown; the menu loop's Enter handling follows. What each found also goes to `report`.
#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"

namespace okavin {

void polling_data(Platform& io, const LineSettings& line, Report& report = no_report());  // key 1
void check_active(Platform& io, const LineSettings& line, Report& report = no_report());  // key 2
void preset(Platform& io, const LineSettings& line, Report& report = no_report());        // key 3
void set_divider(Platform& io, const LineSettings& line, Report& report = no_report());   // key 4
void reset_node(Platform& io, const LineSettings& line, Report& report = no_report());    // key 5
void setup(Platform& io, const LineSettings& line, Report& report = no_report());         // key 6
void set_relay(Platform& io, const LineSettings& line, Report& report = no_report());     // key 7

// The pause in milliseconds before each frame of Check active's sweep, by the baud choice.
int check_active_pause(int baud_choice);

}  // namespace okavin
