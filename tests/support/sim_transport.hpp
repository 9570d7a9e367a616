#pragma once
// The simulated bus as a byte transport, in process and on the virtual clock: what the console writes
// is heard by the bus at the clock's time, and waiting for a reply moves the clock to when it arrives.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/transport.hpp"
#include "nodes/bus.hpp"

namespace okavin {

struct SentByte {
  Micros time;  // when the console handed it over
  std::uint8_t value;
};

// What all transports on one simulated line share: the record of bytes sent and whether the line is up.
struct SimWire {
  std::vector<SentByte> sent;
  bool dead = false;
  // A bridge between the console and the bus that stops carrying, unseen: once this many bytes have
  // come from the bus, none more does, and what the console sends from then on never reaches the bus.
  std::optional<std::size_t> stalls_after;
  std::size_t carried = 0;  // bytes that came from the bus
  bool stalled() const { return stalls_after && carried >= *stalls_after; }
};

class SimTransport final : public Transport {
 public:
  SimTransport(Bus& bus, VirtualClock& clock,
               std::shared_ptr<SimWire> wire = std::make_shared<SimWire>());

  void set_rate(int baud) override;
  IoResult write_byte(std::uint8_t byte, Micros deadline) override;
  IoResult read_ready(std::vector<RxByte>& out, std::size_t max) override;
  bool wait_readable(Micros deadline) override;
  std::uint8_t modem_status() override { return 0; }
  // Every byte carries the moment it came.
  Micros arrival_delay(Micros) const override { return 0; }

  const std::vector<SentByte>& sent() const { return wire_->sent; }
  // A dead line takes no bytes and gives none: writes and reads report the device gone.
  void set_dead(bool dead) { wire_->dead = dead; }

 private:
  Bus& bus_;
  VirtualClock& clock_;
  std::shared_ptr<SimWire> wire_;
};

}  // namespace okavin
