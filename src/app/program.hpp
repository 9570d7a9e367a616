#pragma once
// The entry: logo, port and baud dialogs, the start-up frame, the menu loop and the Enter handling.
#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"

namespace okavin {

// Runs until the operator leaves; returns the exit status. What the operations find goes to `report`.
int run_program(Platform& io, Report& report = no_report());

// The line as start-up leaves it, once `port` is open: initialised with the parameter byte of
// `baud_choice`, then the start-up frame sent. The commands begin the same way.
LineSettings start_line(Platform& io, int port, int baud_choice);

}  // namespace okavin
