#include "base/clock.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace okavin {

Micros RealClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Micros(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

namespace {
timespec to_timespec(Micros t) {
  timespec ts{};
  ts.tv_sec = t / 1'000'000;
  ts.tv_nsec = (t % 1'000'000) * 1000;
  if (ts.tv_nsec < 0) {
    ts.tv_sec -= 1;
    ts.tv_nsec += 1'000'000'000;
  }
  return ts;
}
}  // namespace

void RealClock::sleep_until(Micros deadline) {
  // Linux lets a sleeping thread wake up to 50 us late by default ("timer slack"); at 9600 baud a
  // sweep sleeps five times per frame, and the slack alone would stretch it by a percent. Ask once
  // per thread for the tightest wake-up.
  thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)tight;
  // What remains is the kernel's wake-up latency, some tens of microseconds on every sleep. Aim that
  // much early (a running average, never more than 200 us) so that pauses end on time on average
  // instead of always late; no busy waiting.
  thread_local Micros latency = 0;
  const Micros target = deadline - latency;
  if (target <= now()) return;
  const timespec ts = to_timespec(target);
  // An absolute deadline: a signal that wakes us early just resumes the same sleep, no drift.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  const Micros late = std::clamp<Micros>(now() - target, 0, 200);
  latency += (late - latency) / 8;
}

}  // namespace okavin
