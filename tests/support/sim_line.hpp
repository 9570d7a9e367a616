#pragma once
// A whole simulated line for tests: a virtual clock, the bus on it, and a transport factory that
// connects any device name to that bus.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/bios_serial.hpp"
#include "nodes/bus.hpp"
#include "support/sim_transport.hpp"

namespace okavin {

struct SentFrame {
  Micros time;  // when its first byte was handed over
  std::vector<std::uint8_t> bytes;
  Micros last = 0;  // when its last byte was handed over
};

class SimLine {
 public:
  explicit SimLine(BusOptions options, Micros start = 0);

  // Opens a SimTransport on this line for any device name; while the line is dead it fails with
  // "DEV: no such device".
  TransportFactory factory();

  Bus& bus() { return bus_; }
  VirtualClock& clock() { return clock_; }
  const std::vector<SentByte>& sent() const { return wire_->sent; }
  // The bytes sent, cut into frames: by the length byte where they start like a frame, and wherever
  // the console paused for more than two character times.
  std::vector<SentFrame> sent_frames() const;
  void clear_sent() { wire_->sent.clear(); }
  // Devices the factory was asked for, in order.
  const std::vector<std::string>& opened() const { return opened_; }

  void set_dead(bool dead) { wire_->dead = dead; }
  // From the byte `count` bytes after those that came so far, the line stops carrying, unseen
  // (SimWire::stalls_after).
  void stall_after(std::size_t count) { wire_->stalls_after = wire_->carried + count; }
  bool dead() const { return wire_->dead; }

 private:
  VirtualClock clock_;
  Bus bus_;
  std::shared_ptr<SimWire> wire_ = std::make_shared<SimWire>();
  std::vector<std::string> opened_;
};

}  // namespace okavin
