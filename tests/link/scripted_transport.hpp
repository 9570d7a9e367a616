#pragma once
// A device on the virtual clock: bytes arrive at scheduled times, writes are recorded with their times.
#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin::test {

struct Script {
  struct Arrival {
    Micros at;
    RxByte byte;
  };
  struct Write {
    Micros at;
    std::uint8_t byte;
  };
  std::deque<Arrival> incoming;  // in time order
  std::vector<Write> writes;
  std::vector<int> rates;  // every set_rate call
  bool gone = false;
  IoResult write_result = IoResult::ok;
  std::size_t largest_read = 0;  // the most any read_ready call asked for
  bool write_waits = false;  // a device that does not take a byte keeps the writer until its deadline
  std::uint8_t modem = 0;
  bool stamped = true;  // hands over each byte with its arrival time, as a simulated line does
  std::function<void(Micros at, std::uint8_t byte)> on_write;  // e.g. an adapter's echo

  // Bytes arriving at `at`, after every byte already due by then.
  void arrive(Micros at, std::initializer_list<int> bytes, std::uint8_t errors = 0) {
    for (int b : bytes) arrive_one(at, std::uint8_t(b), errors);
  }
  void arrive_one(Micros at, std::uint8_t byte, std::uint8_t errors = 0) {
    auto it = incoming.end();
    while (it != incoming.begin() && std::prev(it)->at > at) --it;
    incoming.insert(it, {at, {byte, errors}});
  }
};

class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(VirtualClock& clock, std::shared_ptr<Script> script)
      : clock_(clock), s_(std::move(script)) {}

  void set_rate(int baud) override { s_->rates.push_back(baud); }
  IoResult write_byte(std::uint8_t byte, Micros deadline) override {
    if (s_->gone) return IoResult::gone;
    if (s_->write_waits) {
      clock_.sleep_until(deadline);
      return IoResult::timeout;
    }
    if (s_->write_result == IoResult::ok) {
      s_->writes.push_back({clock_.now(), byte});
      if (s_->on_write) s_->on_write(clock_.now(), byte);
    }
    return s_->write_result;
  }
  IoResult read_ready(std::vector<RxByte>& out, std::size_t max) override {
    if (s_->gone) return IoResult::gone;
    s_->largest_read = std::max(s_->largest_read, max);
    for (std::size_t n = 0; n < max && !s_->incoming.empty() && s_->incoming.front().at <= clock_.now(); ++n) {
      RxByte b = s_->incoming.front().byte;
      if (s_->stamped) b.at = s_->incoming.front().at;
      out.push_back(b);
      s_->incoming.pop_front();
    }
    return IoResult::ok;
  }
  bool wait_readable(Micros deadline) override {
    if (s_->gone) return true;
    if (!s_->incoming.empty() && s_->incoming.front().at <= deadline) {
      clock_.sleep_until(s_->incoming.front().at);
      return true;
    }
    clock_.sleep_until(deadline);
    return false;
  }
  std::uint8_t modem_status() override { return s_->modem; }

 private:
  VirtualClock& clock_;
  std::shared_ptr<Script> s_;
};

}  // namespace okavin::test
