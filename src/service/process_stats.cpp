#include "service/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace okavin::service {
namespace {

// When the machine booted, in seconds since the epoch (btime of /proc/stat).
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> process_stats() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces: the fields are counted after its end, the
  // state being field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields = {"pid", "comm"};
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 24) return std::nullopt;
  const auto field = [&](std::size_t n) { return std::stod(fields[n - 1]); };  // numbered from 1 as in proc(5)
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto booted = boot_time();
  if (ticks <= 0 || page <= 0 || !booted) return std::nullopt;

  ProcessStats s;
  s.cpu_seconds = (field(14) + field(15)) / ticks;
  s.start_time_seconds = *booted + field(22) / ticks;
  s.virtual_bytes = field(23);
  s.resident_bytes = field(24) * page;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++s.open_fds;
  --s.open_fds;  // the directory's own, open while it is read
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.max_fds = static_cast<double>(limit.rlim_cur);
  return s;
}

}  // namespace okavin::service
