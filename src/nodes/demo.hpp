#pragma once
// The bus behind `okavin --demo`: nodes 01 to 0C and 1B on a pty, answering after 2 ms, paced at the
// wire rate, silent (a monitor would write over the console's screen); with `echo`, every byte the
// console sends comes back to it first, as on an RS-485 adapter that hears its own sending.
#include <memory>
#include <vector>

#include "nodes/pty_bus.hpp"

namespace okavin {

std::vector<int> demo_nodes();  // 01..0C, 1B
// Throws std::runtime_error when no pty can be had.
std::unique_ptr<PtyBus> start_demo_bus(bool echo = false);

}  // namespace okavin
