#include "service/metrics.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "protocol/hex.hpp"
#include "service/process_stats.hpp"

namespace okavin::service {
namespace {

double epoch_seconds(SystemTime when) { return static_cast<double>(epoch_ms(when)) / 1000.0; }

const char* const kStates[] = {"answered", "no_answer", "not_judged", "stale"};

}  // namespace

std::vector<std::string> Metrics::operation_kinds(std::optional<Finds> finds) {
  std::vector<std::string> kinds;
  for (const OperationSpec& op : operation_table())
    if (finds ? op.finds == *finds : op.finds != Finds::readings) kinds.emplace_back(op.name);
  return kinds;
}

std::vector<std::string> Metrics::not_judged_reasons() {
  std::vector<std::string> kinds;
  for (const ReasonEntry& r : every_reason()) kinds.emplace_back(r.label);
  return kinds;
}

std::vector<std::string> Metrics::line_error_kinds() {
  std::vector<std::string> kinds;
  for (const ReasonEntry& r : every_reason())
    if (r.of_the_line) kinds.emplace_back(r.label);
  kinds.insert(kinds.end(), {"reading_not_clean", "device_lost"});
  return kinds;
}

Metrics::Metrics(const std::vector<int>& polls, const NodeNames& names) {
  line_up_.set({}, 0);
  for (const auto& [address, n] : names) node_info_.set({hex2(address), n.name, n.unit}, 1);
  build_.set({OKAVIN_VERSION}, 1);
  for (int start : polls) {
    passes_.make({hex2(start)});
    last_pass_.make({hex2(start)});
    pass_seconds_.make({hex2(start)});
  }
}

Metrics::Node& Metrics::node(int address) {
  auto [at, made] = nodes_.try_emplace(address);
  if (made) {
    const std::string a = hex2(address);
    node_answered_.set({a}, std::nan(""));
    last_answer_.make({a});
  }
  return at->second;
}

void Metrics::set_state(int address, State state) {
  node(address);
  for (int s = 0; s < 4; ++s) node_state_.set({hex2(address), kStates[s]}, s == static_cast<int>(state) ? 1 : 0);
}

void Metrics::answered(int address, bool answered, SystemTime when) {
  set_state(address, answered ? State::answered : State::no_answer);
  node_answered_.set({hex2(address)}, answered ? 1 : 0);
  if (answered) last_answer_.set({hex2(address)}, epoch_seconds(when));
}

void Metrics::not_judged(Reason why) {
  not_judged_.add({reason_label(why)});
  if (reason_entry(why).of_the_line) line_errors_.add({reason_label(why)});
}

void Metrics::count(int address, long reading) {
  Node& n = node(address);
  const std::string a = hex2(address);
  if (!n.counted) {
    // The last run's count goes on, what the node counted since it added as from pass to pass.
    const auto kept = kept_.extract(address);
    n.counted = kept ? kept.mapped().total : 0;
    if (kept) n.counted_to = kept.mapped().counted_to;
    counts_.set({a}, static_cast<double>(*n.counted));
  }
  if (n.counted_to) {
    const long by = reading >= *n.counted_to ? reading - *n.counted_to : reading;
    *n.counted += by;
    counts_.add({a}, static_cast<double>(by));
  }
  n.counted_to = reading;
  reading_.set({a}, static_cast<double>(reading));
  const double total = counts_.value({a}).value_or(0);
  std::lock_guard lock(counts_mutex_);
  counts_now_[address] = total;
}

std::optional<double> Metrics::counts(int address) const {
  std::lock_guard lock(counts_mutex_);
  const auto found = counts_now_.find(address);
  if (found == counts_now_.end()) return std::nullopt;
  return found->second;
}

void Metrics::line(bool up, const std::string&) {
  std::lock_guard lock(mutex_);
  if (!up && up_) line_errors_.add({"device_lost"});
  up_ = up;
  line_up_.set({}, up ? 1 : 0);
  // What the nodes were is the last known now; whether they answered stays as it was.
  if (!up)
    for (const auto& [address, n] : nodes_) set_state(address, State::stale);
}

void Metrics::pass(const PassResult& pass) {
  std::lock_guard lock(mutex_);
  const std::string poller = hex2(pass.start);
  passes_.add({poller});
  last_pass_.set({poller}, epoch_seconds(pass.time));
  pass_seconds_.observe({poller}, pass.seconds);
  for (const PolledNode& n : pass.nodes) {
    // The verdicts are the sweep's, told again with every pass: they are counted once, with the
    // first pass after it.
    if (!n.judged) set_state(n.address, State::not_judged);
    else if (n.answered) answered(n.address, *n.answered, pass.time);
    if (!n.judged && pass.number == 1)
      not_judged(n.why);
    if (n.unclean) line_errors_.add({"reading_not_clean"});
    const auto value = n.reading ? reading_number(*n.reading) : std::nullopt;
    if (value) count(n.address, *value);
    else node(n.address);
  }
}

void Metrics::verdict(const VerdictEvent& v) {
  std::lock_guard lock(mutex_);
  operations_.add({v.command, outcome_name(v.outcome)});
  for (const auto& [address, verdict] : v.verdicts)
    if (!verdict.judged()) not_judged(verdict.reason);
  if (v.command != "scan") {
    operation_seconds_.observe({v.command}, v.seconds);
    // The counter was set to a value of the client's: counts go on from the next reading.
    if (v.command == "preset" && nodes_.count(v.address)) nodes_[v.address].counted_to.reset();
    if (v.command == "preset" && kept_.count(v.address)) kept_[v.address].counted_to.reset();
    return;
  }
  scan_seconds_.observe({}, v.seconds);
  last_scan_.set({}, epoch_seconds(v.time));
  // Every node it found has series from now on; what it says of the others it knew is news too.
  for (const auto& [address, verdict] : v.verdicts) {
    const bool known = nodes_.count(address) != 0;
    if (verdict.judged() && (verdict.answered || known)) answered(address, verdict.answered, v.time);
    else if (!verdict.judged() && known) set_state(address, State::not_judged);
  }
}

std::string Metrics::text(std::size_t queue) {
  // What is read from /proc and from the other parts is read before the lock is taken: the bus
  // master takes it at the end of every pass, and must not wait while a scrape reads files. One
  // scrape at a time reads, so that a counter read later is never set before one read earlier.
  std::lock_guard scraping(scrape_mutex_);
  std::vector<std::pair<MetricFamily*, std::function<double()>>> readers;
  {
    std::lock_guard lock(mutex_);
    readers = read_at_scrape_;
  }
  const auto p = process_stats();
  std::vector<double> read;
  read.reserve(readers.size());
  for (const auto& reader : readers) read.push_back(reader.second());
  std::lock_guard lock(mutex_);
  queue_.set({}, static_cast<double>(queue));
  if (p) {
    cpu_.set({}, p->cpu_seconds);
    resident_.set({}, p->resident_bytes);
    virtual_.set({}, p->virtual_bytes);
    started_.set({}, p->start_time_seconds);
    open_fds_.set({}, p->open_fds);
    max_fds_.set({}, p->max_fds);
  }
  for (std::size_t i = 0; i < readers.size(); ++i) readers[i].first->set({}, read[i]);
  return registry_.text();
}

void Metrics::go_on_from(KeptCounts kept) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
}

KeptCounts Metrics::counts_to_keep() {
  std::lock_guard lock(mutex_);
  KeptCounts out = kept_;
  for (const auto& [address, n] : nodes_)
    if (n.counted) out[address] = {*n.counted, n.counted_to};
  return out;
}

void Metrics::read_at_scrape(MetricDescriptor descriptor, std::function<double()> read) {
  if (!descriptor.labels.empty() || descriptor.type == MetricType::histogram)
    throw std::logic_error(descriptor.name + ": a figure read at a scrape is one number");
  std::lock_guard lock(mutex_);
  read_at_scrape_.emplace_back(&registry_.add(std::move(descriptor)), std::move(read));
}

}  // namespace okavin::service
