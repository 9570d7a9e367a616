/*
 * Links a Transport caller to the simulated bus: wait_readable moves the virtual clock to the next
 * due byte, and read_ready then hands over what is due.
 */
#include "support/sim_transport.hpp"

namespace okavin {

SimTransport::SimTransport(Bus& bus, VirtualClock& clock, std::shared_ptr<SimWire> wire)
    : bus_(bus), clock_(clock), wire_(std::move(wire)) {}

void SimTransport::set_rate(int baud) { bus_.set_baud(baud); }

IoResult SimTransport::write_byte(std::uint8_t byte, Micros) {
  if (wire_->dead) return IoResult::gone;
  const Micros now = clock_.now();
  // A stall stays hidden from the caller: the byte is still recorded as sent and ok returned.
  if (!wire_->stalled()) bus_.hear(byte, now);
  wire_->sent.push_back({now, byte});
  return IoResult::ok;
}

IoResult SimTransport::read_ready(std::vector<RxByte>& out, std::size_t max) {
  std::vector<std::uint8_t> bytes;
  std::vector<Micros> times;
  bus_.take_due(clock_.now(), bytes, &times, max);
  // Replies that came while the line was down are lost with it.
  if (wire_->dead) return IoResult::gone;
  // The stall is tested before each byte because carried grows here: with stalls_after 5, carried
  // 3 and four bytes due, only two get through.
  for (std::size_t i = 0; i < bytes.size() && !wire_->stalled(); ++i, ++wire_->carried)
    out.push_back({bytes[i], 0, times[i]});
  return IoResult::ok;
}

bool SimTransport::wait_readable(Micros deadline) {
  if (wire_->dead) return true;  // the hang-up is there to be read
  auto due = bus_.next_due();
  // A byte due exactly at the deadline still counts as in time.
  if (due && *due <= deadline) {
    clock_.sleep_until(*due);
    return true;
  }
  clock_.sleep_until(deadline);
  return false;
}

}  // namespace okavin
