#pragma once
// Waiting on one descriptor until a deadline of the port's clock, for every transport alike.
#include "base/clock.hpp"

namespace okavin {

// Waits for `events` on `fd` until `deadline` (to the microsecond, signals notwithstanding); the
// revents, 0 when the deadline came first, POLLERR when the wait itself failed.
short wait_for(int fd, short events, Micros deadline, const Clock& clock);

}  // namespace okavin
