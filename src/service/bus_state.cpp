#include "service/bus_state.hpp"

#include "protocol/hex.hpp"

namespace okavin::service {

BusState::BusState(std::string device, int baud, NodeNames names)
    : device_(std::move(device)), baud_(baud), names_(std::move(names)) {}

void BusState::line(bool up, const std::string& reason) {
  std::lock_guard lock(mutex_);
  up_ = up;
  reason_ = reason;
  // What was read before the line went down is only the last known.
  if (!up)
    for (auto& [address, r] : readings_) r.stale = true;
}

void BusState::pass(const PassResult& pass) {
  std::lock_guard lock(mutex_);
  for (const auto& n : pass.nodes) readings_[n.address] = n;
}

void BusState::verdict(const VerdictEvent& v) {
  if (v.command != "scan") return;
  std::lock_guard lock(mutex_);
  last_scan_ = v.time;
  scan_ = v.body;
}

Json BusState::status(std::size_t queue) const {
  std::lock_guard lock(mutex_);
  const auto uptime = std::chrono::steady_clock::now() - started_;
  Json status = line_json(up_, reason_, device_, baud_);
  status["uptime_s"] = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  status["queue"] = queue;
  status["last_scan"] = last_scan_ ? Json(iso_utc(*last_scan_)) : Json(nullptr);
  // By the address as a person reads it: {"1b":{"name":"Boiler","unit":"kWh"}}.
  Json names = Json::object();
  for (const auto& [address, n] : names_) names[hex2(address)] = {{"name", n.name}, {"unit", n.unit}};
  status["names"] = names;
  return status;
}

Json BusState::nodes() const {
  std::lock_guard lock(mutex_);
  if (!last_scan_) return nullptr;
  return {{"time", iso_utc(*last_scan_)},
          {"present", scan_["present"]},
          {"not_judged", scan_["not_judged"]},
          {"reasons", scan_["reasons"]}};
}

Json BusState::readings() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [address, r] : readings_) list.push_back(r.json());
  return {{"nodes", list}};
}

bool BusState::up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

}  // namespace okavin::service
