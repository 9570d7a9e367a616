#pragma once
// When a device that went away is looked for again, for the port's reopen of a tty and the stream's
// reconnect to a device server alike: no sooner than kDeviceRetryInterval after it went or after the
// last try, and at the next chance once asked (an operation starts: the operator is waiting for it).
#include <limits>

#include "base/clock.hpp"

namespace okavin {

inline constexpr Micros kDeviceRetryInterval = 500'000;

class DeviceRetry {
 public:
  // It went away (or the last try failed) at `now`: the next try waits for the interval.
  void went_away(Micros now) { last_ = now; }
  // The next try comes at the next chance, whatever the interval.
  void ask_now() { asked_ = true; }
  bool asked() const { return asked_; }
  bool due(Micros now) const { return asked_ || now - last_ >= kDeviceRetryInterval; }
  // The first moment at which a try is due.
  Micros due_at() const { return asked_ ? last_ : last_ + kDeviceRetryInterval; }
  // A try begins at `now`.
  void trying(Micros now) {
    asked_ = false;
    last_ = now;
  }

 private:
  Micros last_ = std::numeric_limits<Micros>::min() / 2;  // never yet: a try is due at once
  bool asked_ = false;
};

}  // namespace okavin
