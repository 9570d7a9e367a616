#pragma once
// The entry: logo, port and baud dialogs, the start-up frame, the menu loop and the Enter handling.
#include "console/platform.hpp"

namespace okavin {

// Runs until the operator leaves; returns the exit status.
int run_program(Platform& io);

}  // namespace okavin
