#pragma once
// One simulated counter-and-relay node. The counter is worked out from the time it is asked at, so on a
// virtual clock every reading is exact and repeatable. Of the configuration byte only the count
// direction acts on the simulation; loop mode, de-bounce, power-on behaviour and control delay are kept
// and can be read back, since the simulated node has no input to de-bounce and is never powered off.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace okavin {

inline constexpr int kCounterModulus = 1'000'000;  // six digits
inline constexpr Micros kCountPeriod = 100'000;    // one count per 100 ms at divider 1

class Node {
 public:
  explicit Node(int address, Micros start = 0);

  int address() const { return address_; }

  // The six characters a poll reply carries at time `t`: the counter as six ASCII digits, or the
  // characters of a non-numeric preset until the first count after it.
  std::array<std::uint8_t, 6> display(Micros t) const;
  int value(Micros t) const;  // the counter, 0..999999

  // The commands, each taking effect at time `t`.
  void preset(const std::array<std::uint8_t, 6>& chars, Micros t);
  void reset(Micros t);
  void set_divider(const std::array<std::uint8_t, 6>& chars, Micros t);
  void set_relay(bool on) { relay_ = on; }
  void setup(std::uint8_t config, Micros t);

  // The reply to a valid frame addressed to this node, taken at time `t` (the frame's end).
  std::vector<std::uint8_t> answer(std::uint8_t code, const std::vector<std::uint8_t>& data, Micros t);

  bool relay() const { return relay_; }
  const std::array<std::uint8_t, 6>& divider() const { return divider_; }
  std::uint8_t config() const { return config_; }
  bool count_down() const { return config_ & 0x01; }
  bool loop_reset() const { return config_ & 0x02; }
  bool debounce() const { return config_ & 0x04; }
  bool power_on_reset() const { return config_ & 0x08; }
  int control_delay() const { return config_ >> 4; }
  // Time between two counts: the divider read as a decimal number n (a divider with a non-digit, or 0,
  // counts as 1) times 100 ms.
  Micros period() const;

 private:
  // Moves the counting base to the last count at or before `t`, so that a change of period or
  // direction keeps the counts made so far and the phase of the next one.
  void rebase(Micros t);
  std::int64_t counts_since_base(Micros t) const;

  int address_;
  std::uint8_t config_ = 0;
  std::array<std::uint8_t, 6> divider_{'0', '0', '0', '0', '0', '1'};
  bool relay_ = false;
  int base_value_ = 0;
  Micros base_time_;
  bool showing_text_ = false;  // a non-numeric preset is shown until the next count
  std::array<std::uint8_t, 6> text_{};
};

}  // namespace okavin
