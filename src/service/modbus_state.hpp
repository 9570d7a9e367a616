#pragma once
// What the Modbus gateway answers reads from, kept as the bus master tells it: each polled node's
// last pass and when it last answered, and what the nodes last acknowledged of the writes any client
// asked for (a node cannot tell its relay, preset or divider back). The counts are the metrics'
// okavin_counts_total, so that Modbus and Prometheus tell the same counts.
#include <functional>
#include <map>
#include <mutex>

#include "service/bus_events.hpp"
#include "service/modbus_map.hpp"

namespace okavin::service::modbus {

// The counts added up for a node (none before its first reading).
using CountsSource = std::function<std::optional<double>(int address)>;

class ModbusState final : public BusListener {
 public:
  explicit ModbusState(CountsSource counts) : counts_(std::move(counts)) {}
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  NodeSnapshot node(int address, SystemTime now) const;

 private:
  struct Node {
    std::optional<PolledNode> polled;
    std::optional<SystemTime> answered_at;
    std::optional<bool> relay;
    std::optional<std::string> preset, divider;
  };
  CountsSource counts_;
  mutable std::mutex mutex_;
  std::map<int, Node> nodes_;
};

}  // namespace okavin::service::modbus
