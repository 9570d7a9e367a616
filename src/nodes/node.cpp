/*
 * Works the counter out on demand: a base value and a base time are stored, and a reading adds or
 * subtracts the whole periods elapsed since then. Frames come in through answer(), which applies
 * the command before it builds the reply. A new divider or direction has to rebase first, because
 * elapsed periods are computed with the settings in force.
 */
#include "nodes/node.hpp"

#include "protocol/frame.hpp"

namespace okavin {
namespace {

bool all_digits(const std::array<std::uint8_t, 6>& chars) {
  for (auto c : chars)
    if (c < '0' || c > '9') return false;
  return true;
}

int number_of(const std::array<std::uint8_t, 6>& chars) {
  int n = 0;
  for (auto c : chars) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

Node::Node(int address, Micros start) : address_(address), base_time_(start) {}

Micros Node::period() const {
  if (!all_digits(divider_)) return kCountPeriod;
  int n = number_of(divider_);
  return (n < 1 ? 1 : n) * kCountPeriod;
}

std::int64_t Node::counts_since_base(Micros t) const {
  if (t <= base_time_) return 0;
  return (t - base_time_) / period();
}

int Node::value(Micros t) const {
  std::int64_t steps = counts_since_base(t) % kCounterModulus;
  std::int64_t v = count_down() ? base_value_ - steps : base_value_ + steps;
  v %= kCounterModulus;
  // Counting down from 0, three steps give -3, which wraps to 999997.
  if (v < 0) v += kCounterModulus;
  return static_cast<int>(v);
}

std::array<std::uint8_t, 6> Node::display(Micros t) const {
  if (showing_text_ && counts_since_base(t) == 0) return text_;
  std::array<std::uint8_t, 6> d{};
  int v = value(t);
  for (int i = 5; i >= 0; --i) {
    d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('0' + v % 10);
    v /= 10;
  }
  return d;
}

// The base time moves last, as value() still needs the old one. With base 0, a 100 ms period and t
// at 250 ms, it moves to 200 ms and the other 50 ms stay credited to the next count.
void Node::rebase(Micros t) {
  std::int64_t steps = counts_since_base(t);
  base_value_ = value(t);
  // With the base moved the elapsed count is 0 again, so display() would bring back a text already
  // counted past.
  if (steps > 0) showing_text_ = false;
  base_time_ += steps * period();
}

void Node::preset(const std::array<std::uint8_t, 6>& chars, Micros t) {
  base_time_ = t;
  if (all_digits(chars)) {
    base_value_ = number_of(chars);
    showing_text_ = false;
  } else {
    // Characters that are no number are shown as they came; counting then goes on from zero.
    base_value_ = 0;
    showing_text_ = true;
    text_ = chars;
  }
}

void Node::reset(Micros t) {
  base_time_ = t;
  base_value_ = 0;
  showing_text_ = false;
}

void Node::set_divider(const std::array<std::uint8_t, 6>& chars, Micros t) {
  rebase(t);
  divider_ = chars;
}

void Node::setup(std::uint8_t config, Micros t) {
  rebase(t);
  config_ = config;
}

std::vector<std::uint8_t> Node::answer(std::uint8_t code, const std::vector<std::uint8_t>& data,
                                       Micros t) {
  // Missing bytes stay 0, which is no digit: a short preset is shown as text, and a short divider
  // counts as 1.
  auto six = [&] {
    std::array<std::uint8_t, 6> a{};
    for (std::size_t i = 0; i < 6 && i < data.size(); ++i) a[i] = data[i];
    return a;
  };
  const auto addr = static_cast<std::uint8_t>(address_);
  switch (code) {
    case kPoll: {
      auto d = display(t);
      return build_frame(addr, code, d);
    }
    case kPreset: preset(six(), t); break;
    case kReset: reset(t); break;
    case kDivider: set_divider(six(), t); break;
    case kRelayOn: set_relay(true); break;
    case kRelayOff: set_relay(false); break;
    case kSetup: setup(data.empty() ? 0 : data[0], t); break;
    case kCheckActive: break;
    // Bus::handle takes an empty reply as no answer.
    default: return {};
  }
  return build_frame(addr, code);
}

}  // namespace okavin
