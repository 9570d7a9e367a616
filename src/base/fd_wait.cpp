/*
 * Waits on one descriptor with ppoll, working out the time left again after each interrupting
 * signal; 0 means the deadline came first.
 */
#include "base/fd_wait.hpp"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace okavin {

short wait_for(int fd, short events, Micros deadline, const Clock& clock) {
  for (;;) {
    Micros left = deadline - clock.now();
    // A deadline already passed becomes a zero timeout, so the descriptor is still checked once.
    if (left < 0) left = 0;
    const timespec ts{time_t(left / 1'000'000), long(left % 1'000'000) * 1000};
    pollfd p{fd, events, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace okavin
