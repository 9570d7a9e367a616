/*
 * Keeps the last pass and the last acknowledged writes by node address, and copies them out as
 * snapshots. One mutex guards the map between the event calls and node().
 */
#include "service/modbus_state.hpp"

#include <cmath>

namespace okavin::service::modbus {

// Coming up changes nothing here: a node stays stale until a pass replaces its record.
void ModbusState::line(bool up, const std::string& reason) {
  if (up) return;
  std::lock_guard lock(mutex_);
  for (auto& [address, n] : nodes_)
    if (n.polled) n.polled->stale = true;
}

void ModbusState::pass(const PassResult& pass) {
  std::lock_guard lock(mutex_);
  for (const PolledNode& p : pass.nodes) {
    Node& n = nodes_[p.address];
    n.polled = p;
    // Kept apart from the pass, so the time of the last answer outlives later passes without one.
    if (p.answered.value_or(false)) n.answered_at = p.time;
  }
}

void ModbusState::verdict(const VerdictEvent& v) {
  // Only an answered write changes what is remembered; a failed one leaves the earlier value.
  if (v.outcome != Outcome::answered || v.address < 0) return;
  std::lock_guard lock(mutex_);
  Node& n = nodes_[v.address];
  if (v.command == "relay") n.relay = v.body.value("relay", "") == "on";
  if (v.command == "preset") n.preset = v.body.value("value", "");
  if (v.command == "divider") n.divider = v.body.value("value", "");
}

// The counts are asked for before the mutex is taken, so no lock of their source nests inside it.
// They wrap at 2^32: 4294967300 reads as 4.
NodeSnapshot ModbusState::node(int address, SystemTime now) const {
  NodeSnapshot s;
  s.address = address;
  // A Modbus 32-bit counter wraps, as Prometheus's rate() expects of any counter.
  if (const auto counts = counts_ ? counts_(address) : std::nullopt)
    s.counts = static_cast<std::uint32_t>(std::fmod(*counts, 4294967296.0));
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(address);
  if (found == nodes_.end()) return s;
  const Node& n = found->second;
  if (n.polled) {
    const PolledNode& p = *n.polled;
    s.polled = true;
    s.answered = p.answered.value_or(false);
    s.judged = p.judged;
    s.stale = p.stale;
    s.reading = p.reading;
    s.why = p.reason;
  }
  // A wall clock set back would give a negative age; it reads as 0.
  if (n.answered_at) s.since_answer_s = std::max(0.0, std::chrono::duration<double>(now - *n.answered_at).count());
  s.relay = n.relay;
  s.preset = n.preset;
  s.divider = n.divider;
  return s;
}

}  // namespace okavin::service::modbus
