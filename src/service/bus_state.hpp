#pragma once
// What the API answers from without touching the line: the line's state, what holds it now, the last
// Check active and the latest reading of every polled node, kept as the bus master tells them.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/bus_events.hpp"
#include "service/job_queue.hpp"
#include "service/node_names.hpp"

namespace okavin::service {

class BusState final : public BusListener {
 public:
  // `polls`: the pollers' first addresses; `scan_at_start`: the schedule's first scan is due as soon
  // as the line is up, so that one is waiting from the first moment; `names`: the nodes' names.
  BusState(std::string device, int baud, std::vector<int> polls = {}, bool scan_at_start = false,
           NodeNames names = {});
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;
  void activity(const Activity& now) override;

  // GET /api/v1/status, with the queue as it is from outside, and the nodes' names.
  Json status(const QueueView& queue) const;
  // GET /api/v1/nodes: the last Check active, and whether one runs or waits now; null when there is
  // none and none runs or waits.
  Json nodes(const QueueView& queue) const;
  // GET /api/v1/readings
  Json readings(const QueueView& queue) const;
  bool up() const;

 private:
  Json scan_now(const QueueView& queue) const;  // under mutex_
  Json running() const;                         // under mutex_

  mutable std::mutex mutex_;
  const std::string device_;
  const int baud_;
  const NodeNames names_;
  const std::vector<int> polls_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool up_ = false;
  std::string reason_ = "not opened yet";
  bool first_scan_due_;
  Activity now_;
  std::optional<SystemTime> last_scan_;
  Json scan_;
  std::map<int, PolledNode> readings_;
};

}  // namespace okavin::service
