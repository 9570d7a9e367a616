#pragma once
// The figures Prometheus scrapes from GET /metrics, each declared once below, in the order they are
// written. Node addresses are labels of two hexadecimal digits ("1b"), as the console shows them.
//
// A node polled or found by Check active keeps its series from then on: its state (exactly one of
// answered, no_answer, not_judged and stale is 1), whether it last answered (kept through a line
// that is down and through verdicts that are not judged, so that an alert on it keeps firing), its
// reading and the counts it added up. Every counter is there at 0 from the start for each of its
// known kinds.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/operation_table.hpp"
#include "service/bus_events.hpp"
#include "service/kept_counts.hpp"
#include "service/metric_family.hpp"
#include "service/node_names.hpp"

namespace okavin::service {

class Metrics final : public BusListener {
 public:
  // `polls`: the pollers' start addresses, whose series are there from the start; `names`: the
  // nodes' names, told by okavin_node_info alone, not on every series.
  explicit Metrics(const std::vector<int>& polls = {}, const NodeNames& names = {});
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;
  // The text exposition, with the queue's length and the process's figures as they are now.
  std::string text(std::size_t queue);
  // A figure that another part keeps (a count of its own, a level), declared as the others are and
  // read at each scrape: metrics.read_at_scrape({"okavin_x_total", MetricType::counter, "..."}, [&] {...});
  void read_at_scrape(MetricDescriptor descriptor, std::function<double()> read);
  // The counts of the last run: each node's counter goes on from its total at its first reading.
  void go_on_from(KeptCounts kept);
  // The counts to keep for the next run: every node's counted so far, and those still to go on.
  KeptCounts counts_to_keep();
  // What okavin_counts_total has added up for node `address`; none before its first reading. It
  // never waits for a scrape: a Modbus read asks for it while clients scrape back to back.
  std::optional<double> counts(int address) const;

 private:
  enum class State { answered, no_answer, not_judged, stale };
  struct Node {
    std::optional<long> counted_to;  // the reading the counts are added up to; none: the next sets it
    std::optional<long long> counted;  // its okavin_counts_total, from its first reading
  };
  Node& node(int address);
  void set_state(int address, State state);
  void answered(int address, bool answered, SystemTime when);
  void not_judged(Reason why);
  void count(int address, long reading);

  std::mutex mutex_;
  std::mutex scrape_mutex_;  // taken before mutex_, by a scrape only
  // okavin_counts_total's values by address, copied as they change under a lock of their own: the
  // scrape holds `mutex_` while it renders, and a reader behind a queue of scrapes waited tens of
  // milliseconds for a number.
  mutable std::mutex counts_mutex_;
  std::map<int, double> counts_now_;
  bool up_ = false;
  std::map<int, Node> nodes_;
  KeptCounts kept_;  // the last run's counts of the nodes not read yet
  std::vector<std::pair<MetricFamily*, std::function<double()>>> read_at_scrape_;
  MetricRegistry registry_;
  // clang-format off
  MetricFamily& line_up_ = registry_.add({"okavin_line_up", MetricType::gauge,
      "1 while the device is open and the line up, 0 while it is down."});
  MetricFamily& node_state_ = registry_.add({"okavin_node_state", MetricType::gauge,
      "1 for the state a polled or found node is in, 0 for the others: answered or no_answer by the last verdict that stands, not_judged while its verdict cannot be judged, stale while the line is down.",
      {{"address"}, {"state"}}});
  MetricFamily& node_answered_ = registry_.add({"okavin_node_answered", MetricType::gauge,
      "1 when the node's last verdict that stands was an answer, 0 when it was none; kept while the line is down or its verdicts are not judged; NaN before its first.",
      {{"address"}}});
  MetricFamily& reading_ = registry_.add({"okavin_reading", MetricType::gauge,
      "The last reading of a polled node whose six characters were digits; kept while it is not read.",
      {{"address"}}});
  MetricFamily& counts_ = registry_.add({"okavin_counts_total", MetricType::counter,
      "Counts of a polled node: what its reading rose by from pass to pass; a reading that fell (reset, wrap) counts from 0, and the first after a preset from there. With --db it goes on across a restart.",
      {{"address"}}});
  MetricFamily& node_info_ = registry_.add({"okavin_node_info", MetricType::gauge,
      "Always 1, for each node the names file names: its name and unit, to join on its address.",
      {{"address"}, {"name"}, {"unit"}}});
  MetricFamily& last_answer_ = registry_.add({"okavin_node_last_answer_timestamp_seconds", MetricType::gauge,
      "When the node last answered, by a verdict that stands, in seconds since the epoch; 0 before.",
      {{"address"}}});
  MetricFamily& passes_ = registry_.add({"okavin_refresh_passes_total", MetricType::counter,
      "Polling data refresh passes, by poller (its start address).", {{"poller"}}});
  MetricFamily& last_pass_ = registry_.add({"okavin_last_pass_timestamp_seconds", MetricType::gauge,
      "When the poller's last refresh pass ended, in seconds since the epoch; 0 before.", {{"poller"}}});
  MetricFamily& pass_seconds_ = registry_.add({"okavin_pass_duration_seconds", MetricType::histogram,
      "How long a refresh pass held the line (the first after a sweep with its sweep), by poller.", {{"poller"}},
      {0.4, 0.45, 0.5, 0.55, 0.6, 0.7, 0.8, 0.9, 1, 1.2, 1.4, 1.7, 2, 3, 5}});
  MetricFamily& last_scan_ = registry_.add({"okavin_last_scan_timestamp_seconds", MetricType::gauge,
      "When the last Check active ended, in seconds since the epoch; 0 before."});
  MetricFamily& scan_seconds_ = registry_.add({"okavin_scan_duration_seconds", MetricType::histogram,
      "How long a Check active held the line.", {},
      {5, 7.5, 10, 12.5, 15, 17.5, 20, 22.5, 25, 30, 40, 60}});
  MetricFamily& operation_seconds_ = registry_.add({"okavin_operation_duration_seconds", MetricType::histogram,
      "How long a one-node operation held the line, its further looks included, by kind.",
      {{"kind", operation_kinds(Finds::answer)}},
      {0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.6, 0.8, 1, 1.5, 2.5, 5}});
  MetricFamily& operations_ = registry_.add({"okavin_operations_total", MetricType::counter,
      "Operations run for clients and on schedule, by kind and result.",
      {{"kind", operation_kinds()}, {"result", {"answered", "no_answer", "not_judged"}}}});
  MetricFamily& not_judged_ = registry_.add({"okavin_not_judged_total", MetricType::counter,
      "Verdicts that could not be judged after the last look, by reason: a Polling data sweep's per node, an operation's per address.",
      {{"reason", not_judged_reasons()}}});
  MetricFamily& line_errors_ = registry_.add({"okavin_line_errors_total", MetricType::counter,
      "Signs of a disturbed line, by kind: what disturbed a probe, a reading that did not come in clean, the device lost.",
      {{"kind", line_error_kinds()}}});
  MetricFamily& queue_ = registry_.add({"okavin_queue_length", MetricType::gauge, "Operations waiting for the line."});
  MetricFamily& build_ = registry_.add({"okavin_build_info", MetricType::gauge, "Always 1: the version that runs.",
      {{"version", {OKAVIN_VERSION}}}});
  MetricFamily& cpu_ = registry_.add({"process_cpu_seconds_total", MetricType::counter, "User and system CPU time spent, in seconds."});
  MetricFamily& resident_ = registry_.add({"process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes."});
  MetricFamily& virtual_ = registry_.add({"process_virtual_memory_bytes", MetricType::gauge, "Virtual memory size in bytes."});
  MetricFamily& started_ = registry_.add({"process_start_time_seconds", MetricType::gauge, "Start time of the process since the epoch, in seconds."});
  MetricFamily& open_fds_ = registry_.add({"process_open_fds", MetricType::gauge, "Open file descriptors."});
  MetricFamily& max_fds_ = registry_.add({"process_max_fds", MetricType::gauge, "The limit of open file descriptors."});
  // clang-format on
  // The operations the service runs as one exchange each (all but Polling data), or those that find `finds`.
  static std::vector<std::string> operation_kinds(std::optional<Finds> finds = std::nullopt);
  static std::vector<std::string> not_judged_reasons();
  static std::vector<std::string> line_error_kinds();
};

}  // namespace okavin::service
