#pragma once
// What the kernel says of this process, for the standard process_* metrics: CPU time, memory, start
// time and descriptors, read from /proc/self at each scrape.
#include <optional>

namespace okavin::service {

struct ProcessStats {
  double cpu_seconds = 0;           // user and system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;    // since the epoch
  double open_fds = 0;
  double max_fds = 0;               // the soft limit
};

// Nothing where /proc cannot be read.
std::optional<ProcessStats> process_stats();

}  // namespace okavin::service
