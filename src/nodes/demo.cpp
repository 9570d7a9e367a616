/*
 * Puts a fixed address list and fixed bus options into a PtyBus that the caller owns; its log
 * keeps the newest 1000 entries.
 */
#include "nodes/demo.hpp"

namespace okavin {

std::vector<int> demo_nodes() {
  std::vector<int> nodes;
  for (int a = 0x01; a <= 0x0C; ++a) nodes.push_back(a);
  nodes.push_back(0x1B);
  return nodes;
}

std::unique_ptr<PtyBus> start_demo_bus(bool echo) {
  BusOptions o;
  o.nodes = demo_nodes();
  o.turnaround = 2000;
  o.burst = false;
  o.echo = echo;
  o.log_limit = 1000;
  return std::make_unique<PtyBus>(std::move(o));
}

}  // namespace okavin
