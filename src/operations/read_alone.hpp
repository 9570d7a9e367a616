#pragma once
// A node of Polling data read again, alone, where a refresh pass could not take its reading from a
// node that answered: at the slow rates the reply to a poll made for a node that is not there is
// still coming in as the next node is polled, and pushes that node's reply out of the place the
// reading is taken from. Alone, its poll goes once no earlier reply can fall after it, and its reply
// is read from its head (02, its address, 21, 06) on; the last two bytes (03 and the check byte) are
// left to come in as the operation leaves them, so the next pass finds the register as it would.
#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"

namespace okavin {

// `node` as the pass read it; what a read of it alone found, with looks one more.
NodeReading read_alone(Platform& io, const LineSettings& line, const NodeReading& node);

}  // namespace okavin
