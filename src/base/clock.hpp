#pragma once
// The clock seam: real time for the console, virtual time for tests, so that a full sweep runs in
// milliseconds and every pause can be measured exactly.
#include <cstdint>

namespace okavin {

using Micros = std::int64_t;  // microseconds on a monotonic time line

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Micros now() const = 0;
  // Returns at `deadline` (at once when it has passed). Real clocks sleep to the absolute deadline so
  // that a run of pauses does not drift.
  virtual void sleep_until(Micros deadline) = 0;
  void sleep_for(Micros d) { sleep_until(now() + d); }
};

// CLOCK_MONOTONIC, pauses with clock_nanosleep(TIMER_ABSTIME).
class RealClock final : public Clock {
 public:
  Micros now() const override;
  void sleep_until(Micros deadline) override;
};

// Time moves only when someone sleeps: a pause advances it at once.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Micros start = 0) : now_(start) {}
  Micros now() const override { return now_; }
  void sleep_until(Micros deadline) override {
    if (deadline > now_) now_ = deadline;
  }

 private:
  Micros now_;
};

}  // namespace okavin
