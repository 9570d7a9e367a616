#include "service/modbus_state.hpp"

namespace okavin::service::modbus {
namespace {

bool digits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

std::uint64_t count_rise(unsigned long before, unsigned long now) { return now > before ? now - before : 0; }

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
    if (p.answered.value_or(false)) n.answered_at = p.time;
    if (p.reading && digits(*p.reading)) {
      const unsigned long now = std::stoul(*p.reading);
      if (n.number) n.counts = static_cast<std::uint32_t>(n.counts + count_rise(*n.number, now));
      n.number = now;
    }
  }
}

void ModbusState::verdict(const VerdictEvent& v) {
  if (v.outcome != Outcome::answered || v.address < 0) return;
  std::lock_guard lock(mutex_);
  Node& n = nodes_[v.address];
  if (v.command == "relay") n.relay = v.body.value("relay", "") == "on";
  if (v.command == "preset") n.preset = v.body.value("value", "");
  if (v.command == "divider") n.divider = v.body.value("value", "");
}

NodeSnapshot ModbusState::node(int address, SystemTime now) const {
  std::lock_guard lock(mutex_);
  NodeSnapshot s;
  s.address = address;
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
  s.counts = n.counts;
  if (n.answered_at) s.since_answer_s = std::max(0.0, std::chrono::duration<double>(now - *n.answered_at).count());
  s.relay = n.relay;
  s.preset = n.preset;
  s.divider = n.divider;
  return s;
}

}  // namespace okavin::service::modbus
