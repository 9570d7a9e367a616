#pragma once
// What the API answers from without touching the line: the line's state, the last Check active and
// the latest reading of every polled node, kept as the bus master tells them.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/bus_events.hpp"
#include "service/node_names.hpp"

namespace okavin::service {

class BusState final : public BusListener {
 public:
  BusState(std::string device, int baud, NodeNames names = {});
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  // GET /api/v1/status, with the queue's length from outside, and the nodes' names.
  Json status(std::size_t queue) const;
  // GET /api/v1/nodes: null before the first Check active.
  Json nodes() const;
  // GET /api/v1/readings
  Json readings() const;
  bool up() const;

 private:
  mutable std::mutex mutex_;
  const std::string device_;
  const int baud_;
  const NodeNames names_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool up_ = false;
  std::string reason_ = "not opened yet";
  std::optional<SystemTime> last_scan_;
  Json scan_;
  std::map<int, PolledNode> readings_;
};

}  // namespace okavin::service
