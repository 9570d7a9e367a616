#pragma once
// The entry: logo, port and baud dialogs, the start-up frame, the menu loop and the Enter handling.
#include "console/platform.hpp"

namespace okavin {

inline constexpr int kExitMenu = 0;    // menu key "0"
inline constexpr int kExitWarned = 1;  // a second key other than Enter after the warning (and Ctrl+C)

// Runs until the operator leaves; returns the exit status.
int run_program(Platform& io);

}  // namespace okavin
