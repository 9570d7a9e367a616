/*
 * Keeps the latest news of the bus and turns it into JSON for those who ask. The listener methods
 * line, pass, verdict and activity write the state; status, nodes, readings and up read it, each
 * under the same mutex. The helpers running and scan_now take no lock and rely on the caller
 * holding it. What waits in the queue is not kept here but handed in with each question.
 */
#include "service/bus_state.hpp"

#include "protocol/hex.hpp"

namespace okavin::service {

BusState::BusState(std::string device, int baud, std::vector<int> polls, bool scan_at_start, NodeNames names)
    : device_(std::move(device)),
      baud_(baud),
      names_(std::move(names)),
      polls_(std::move(polls)),
      first_scan_due_(scan_at_start) {}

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
  // Replaces the node's whole record, its stale mark included; nodes not in this pass keep what
  // they had.
  for (const auto& n : pass.nodes) readings_[n.address] = n;
}

void BusState::verdict(const VerdictEvent& v) {
  if (v.command != "scan") return;
  std::lock_guard lock(mutex_);
  last_scan_ = v.time;
  scan_ = v.body;
}

void BusState::activity(const Activity& now) {
  std::lock_guard lock(mutex_);
  // Cleared as the scan begins, not when its verdict comes, so a first scan that fails is not told
  // as waiting for ever.
  if (now.operation == "scan") first_scan_due_ = false;
  now_ = now;
}

Json BusState::running() const {
  if (now_.idle()) return nullptr;
  Json j = {{"operation", now_.operation}, {"since", iso_utc(now_.since)}};
  // A poller's turn gives the first address of its nine as "start", a one-node operation its node
  // as "address"; a scan has -1 and gives neither.
  if (now_.address >= 0) j[now_.operation == "pass" || now_.operation == "sweep" ? "start" : "address"] = now_.address;
  if (!now_.client.empty()) j["client"] = now_.client;
  return j;
}

Json BusState::scan_now(const QueueView& queue) const {
  // Running comes first, even if another scan waits in the queue.
  if (now_.operation == "scan") return "running";
  if (queue.scan_waiting || first_scan_due_) return "waiting";
  return nullptr;
}

Json BusState::status(const QueueView& queue) const {
  std::lock_guard lock(mutex_);
  const auto uptime = std::chrono::steady_clock::now() - started_;
  Json polls = Json::array();
  for (int start : polls_) {
    Json nodes = Json::array();
    // Addresses wrap after 0xff: a start of 252 gives 252 to 255, then 0 to 4.
    for (int k = 0; k < 9; ++k) nodes.push_back((start + k) & 0xFF);
    polls.push_back({{"start", start}, {"nodes", nodes}});
  }
  Json status = line_json(up_, reason_, device_, baud_);
  status["uptime_s"] = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  status["queue"] = queue.waiting;
  status["running"] = running();
  status["scan"] = scan_now(queue);
  status["polls"] = polls;
  status["last_scan"] = last_scan_ ? Json(iso_utc(*last_scan_)) : Json(nullptr);
  // By the address as a person reads it: {"1b":{"name":"Boiler","unit":"kWh"}}.
  Json names = Json::object();
  for (const auto& [address, n] : names_) names[hex2(address)] = {{"name", n.name}, {"unit", n.unit}};
  status["names"] = names;
  return status;
}

Json BusState::nodes(const QueueView& queue) const {
  std::lock_guard lock(mutex_);
  const Json scan = scan_now(queue);
  // Before the first verdict, null means that no scan is running or waiting; otherwise a null time
  // comes with the scan's progress.
  if (!last_scan_) return scan.is_null() ? Json(nullptr) : Json{{"time", nullptr}, {"scan", scan}};
  Json j = {{"time", iso_utc(*last_scan_)},
            {"present", scan_["present"]},
            {"not_judged", scan_["not_judged"]},
            {"reasons", scan_["reasons"]},
            {"scan", scan}};
  return j;
}

Json BusState::readings(const QueueView& queue) const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [address, r] : readings_) list.push_back(r.json());
  return {{"nodes", list}, {"running", running()}, {"scan", scan_now(queue)}};
}

bool BusState::up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

}  // namespace okavin::service
