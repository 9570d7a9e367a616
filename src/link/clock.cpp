#include "link/clock.hpp"

#include <cerrno>
#include <ctime>

namespace okavin {

Micros RealClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Micros(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void RealClock::sleep_until(Micros deadline) {
  timespec ts{};
  ts.tv_sec = deadline / 1'000'000;
  ts.tv_nsec = (deadline % 1'000'000) * 1000;
  if (ts.tv_nsec < 0) {
    ts.tv_sec -= 1;
    ts.tv_nsec += 1'000'000'000;
  }
  // An absolute deadline: a signal that wakes us early just resumes the same sleep, no drift.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace okavin
