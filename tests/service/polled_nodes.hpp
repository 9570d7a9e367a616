#pragma once
// Refresh passes made by hand, as the bus master tells them, for the listeners' tests: a node that
// answered (with its reading, or none where its receives did not bring one), one that did not, one
// whose verdict could not be judged, and the pass that holds them.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/reasons.hpp"
#include "service/results.hpp"

namespace okavin::service::testing {

inline PolledNode answered_node(int address, std::optional<std::string> reading) {
  PolledNode n;
  n.address = address;
  n.answered = true;
  n.reading = std::move(reading);
  if (!n.reading) n.reason = "a receive timed out";
  return n;
}

inline PolledNode silent_node(int address) {
  PolledNode n;
  n.address = address;
  n.answered = false;
  n.reason = "no answer to the sweep";
  return n;
}

inline PolledNode unjudged_node(int address, Reason why = Reason::bytes_during_probe) {
  PolledNode n;
  n.address = address;
  n.judged = false;
  n.why = why;
  n.reason = describe(why);
  return n;
}

// Pass `number` of the poller from 01, ended at a fixed time, `seconds` after the one before.
inline PassResult pass_of(std::vector<PolledNode> nodes, long number = 1, double seconds = 0.54) {
  PassResult p;
  p.start = 1;
  p.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'500LL));
  p.seconds = seconds;
  p.number = number;
  p.nodes = std::move(nodes);
  return p;
}

}  // namespace okavin::service::testing
