#pragma once
// Each node's okavin_counts_total as a run of the service ended: kept in the database at the end and
// taken back (and out of it) at the next start, so that the counter goes on, with what the node
// counted meanwhile, rather than starting again from 0. Taken out at start, so that a run that is
// killed leaves none behind: a counter that went on from an older total would fall below what
// Prometheus last saw, which increase() takes for a restart from 0 and counts whole.
#include <map>
#include <optional>

namespace okavin::service {

struct KeptCount {
  long long total = 0;             // the counter's value
  std::optional<long> counted_to;  // the reading it was counted up to; none: the next reading sets it
};

using KeptCounts = std::map<int, KeptCount>;  // by node address

}  // namespace okavin::service
