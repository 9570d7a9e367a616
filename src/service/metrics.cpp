#include "service/metrics.hpp"

#include <cstdio>

namespace okavin::service {
namespace {

bool digits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Metrics::Histogram::observe(double seconds) {
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++counts[i];
  ++count;
  sum += seconds;
}

void Metrics::line(bool up, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!up && was_up_) ++line_errors_["device_lost"];
  if (!up) {
    readings_.clear();  // a stale reading is not what the node holds now
    answered_.clear();
  }
  up_ = was_up_ = up;
}

void Metrics::pass(const PassResult& pass) {
  std::lock_guard lock(mutex_);
  ++passes_[pass.start];
  durations_["pass"].observe(pass.seconds);
  for (const auto& n : pass.nodes) {
    if (n.reading && digits(*n.reading)) readings_[n.address] = *n.reading;
    else readings_.erase(n.address);
    if (n.answered) answered_[n.address] = *n.answered ? 1 : 0;
    else answered_.erase(n.address);
    if (n.why != Reason::none) ++line_errors_[reason_label(n.why)];
    if (n.unclean) ++line_errors_["reading_not_clean"];
  }
}

void Metrics::verdict(const VerdictEvent& v) {
  std::lock_guard lock(mutex_);
  ++operations_[{v.command, outcome_name(v.outcome)}];
  if (v.outcome == Outcome::not_judged) ++not_judged_[v.command];
  for (const std::string& kind : v.disturbed) ++line_errors_[kind];
  durations_[v.command].observe(v.seconds);
}

std::string Metrics::text(std::size_t queue) const {
  std::lock_guard lock(mutex_);
  std::string out;
  head(out, "okavin_reading", "gauge", "The last reading of a polled node, where its six characters are digits.");
  for (const auto& [a, r] : readings_)
    out += "okavin_reading{address=\"" + std::to_string(a) + "\"} " + std::to_string(std::stol(r)) + "\n";
  head(out, "okavin_node_answered", "gauge", "1 when the polled node answered its sweep, 0 when it did not.");
  for (const auto& [a, v] : answered_)
    out += "okavin_node_answered{address=\"" + std::to_string(a) + "\"} " + std::to_string(v) + "\n";
  head(out, "okavin_refresh_passes_total", "counter", "Polling data refresh passes, by start address.");
  for (const auto& [s, n] : passes_)
    out += "okavin_refresh_passes_total{start=\"" + std::to_string(s) + "\"} " + std::to_string(n) + "\n";
  head(out, "okavin_operations_total", "counter", "Operations run for clients and on schedule, by kind and result.");
  for (const auto& [k, n] : operations_)
    out += "okavin_operations_total{kind=\"" + k.first + "\",result=\"" + k.second + "\"} " + std::to_string(n) + "\n";
  head(out, "okavin_not_judged_total", "counter", "Operations whose verdict could not be judged after the last look, by kind.");
  for (const auto& [k, n] : not_judged_)
    out += "okavin_not_judged_total{kind=\"" + k + "\"} " + std::to_string(n) + "\n";
  head(out, "okavin_line_errors_total", "counter", "Signs of a disturbed line, by kind.");
  for (const auto& [k, n] : line_errors_)
    out += "okavin_line_errors_total{kind=\"" + k + "\"} " + std::to_string(n) + "\n";
  head(out, "okavin_line_up", "gauge", "1 while the device is open and the line up.");
  out += std::string("okavin_line_up ") + (up_ ? "1" : "0") + "\n";
  head(out, "okavin_queue_length", "gauge", "Operations waiting for the line.");
  out += "okavin_queue_length " + std::to_string(queue) + "\n";
  head(out, "okavin_exchange_duration_seconds", "histogram",
       "How long an exchange held the line: a refresh pass, or an operation by kind.");
  for (const auto& [k, h] : durations_) {
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
      out += "okavin_exchange_duration_seconds_bucket{kind=\"" + k + "\",le=\"" + number(kBuckets[i]) + "\"} " +
             std::to_string(h.counts[i]) + "\n";
    out += "okavin_exchange_duration_seconds_bucket{kind=\"" + k + "\",le=\"+Inf\"} " + std::to_string(h.count) + "\n";
    out += "okavin_exchange_duration_seconds_sum{kind=\"" + k + "\"} " + number(h.sum) + "\n";
    out += "okavin_exchange_duration_seconds_count{kind=\"" + k + "\"} " + std::to_string(h.count) + "\n";
  }
  return out;
}

}  // namespace okavin::service
