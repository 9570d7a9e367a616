/*
 * Keeps the values of each metric, one series per combination of label values, and writes them in
 * Prometheus's text format. add(), set() and observe() all reach their series through series(),
 * which makes it on first use, while has() and value() only look. MetricRegistry holds the
 * families and joins their texts into one page. Misuse, such as a counter going down, throws
 * std::logic_error. The methods take no lock, so threads that share a family need one around them.
 */
#include "service/metric_family.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace okavin::service {
namespace {

const char* type_name(MetricType type) {
  switch (type) {
    case MetricType::counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::histogram: return "histogram";
  }
  return "untyped";
}

// The text format's escapes: a backslash and a newline everywhere, a double quote in label values.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

// Every combination of the labels' known values, in order.
std::vector<LabelValues> known_combinations(const std::vector<MetricLabel>& labels) {
  // Starts from one empty combination, which each label then lengthens: values a, b and then x, y
  // give ax, ay, bx, by. A label with no known values leaves the list empty, so its family starts
  // without any series.
  std::vector<LabelValues> all = {{}};
  for (const MetricLabel& l : labels) {
    std::vector<LabelValues> longer;
    for (const auto& head : all)
      for (const std::string& v : l.known) {
        longer.push_back(head);
        longer.back().push_back(v);
      }
    all = std::move(longer);
  }
  return all;
}

}  // namespace

std::string metric_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 is "0.1".
  // Such a text has at most 24 characters, so the buffer is large enough.
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// The series known beforehand are made here, so they are written out before anything has happened
// to them. Bounds must rise strictly, because observe() takes the first one that fits.
MetricFamily::MetricFamily(MetricDescriptor descriptor) : d_(std::move(descriptor)) {
  for (std::size_t i = 1; i < d_.buckets.size(); ++i)
    if (d_.buckets[i] <= d_.buckets[i - 1]) throw std::logic_error(d_.name + ": buckets not ascending");
  if (d_.labels.empty()) {
    make({});
    return;
  }
  for (const auto& labels : known_combinations(d_.labels)) make(labels);
}

MetricFamily::Series& MetricFamily::series(const LabelValues& labels) {
  if (labels.size() != d_.labels.size())
    throw std::logic_error(d_.name + ": " + std::to_string(labels.size()) + " label values for " +
                           std::to_string(d_.labels.size()) + " labels");
  auto [at, made] = series_.try_emplace(labels);
  // A new histogram series needs a count for each bucket before observe() and write() index them.
  if (made && d_.type == MetricType::histogram) at->second.counts.assign(d_.buckets.size(), 0);
  return at->second;
}

void MetricFamily::make(const LabelValues& labels) { series(labels); }

bool MetricFamily::has(const LabelValues& labels) const { return series_.count(labels) != 0; }

// For a histogram this is the sum of what was observed. An unknown series gives none and is not
// made.
std::optional<double> MetricFamily::value(const LabelValues& labels) const {
  const auto at = series_.find(labels);
  if (at == series_.end()) return std::nullopt;
  return at->second.value;
}

void MetricFamily::add(const LabelValues& labels, double by) {
  // Written as !(by >= 0) rather than by < 0 so that NaN is refused as well.
  if (d_.type == MetricType::histogram || (d_.type == MetricType::counter && !(by >= 0)))
    throw std::logic_error(d_.name + ": add " + metric_number(by));
  series(labels).value += by;
}

void MetricFamily::set(const LabelValues& labels, double value) {
  Series& s = series(labels);
  // A counter may be set to the value it has or a higher one, never to a lower one or NaN.
  if (d_.type == MetricType::histogram || (d_.type == MetricType::counter && !(value >= s.value)))
    throw std::logic_error(d_.name + ": set " + metric_number(value));
  s.value = value;
}

void MetricFamily::observe(const LabelValues& labels, double value) {
  if (d_.type != MetricType::histogram) throw std::logic_error(d_.name + ": observe on a " + type_name(d_.type));
  Series& s = series(labels);
  // Only the first bucket that fits is counted, as write() adds them up. With bounds 0.1, 1 and 5,
  // a value of 1 goes to the second, and 7 to none: it shows only in the total count.
  for (std::size_t i = 0; i < d_.buckets.size(); ++i)
    if (value <= d_.buckets[i]) {
      ++s.counts[i];
      break;
    }
  ++s.count;
  s.value += value;
}

std::string MetricFamily::labels_text(const LabelValues& labels, const std::string& le) const {
  std::string out;
  // series() has checked that there are as many values as labels, so both can be indexed together.
  for (std::size_t i = 0; i < labels.size(); ++i)
    out += (out.empty() ? "" : ",") + d_.labels[i].name + "=\"" + escaped(labels[i], true) + "\"";
  // The bucket's bound goes last, as in {node="a",le="0.5"}. With neither labels nor a bound, the
  // braces are left out too.
  if (!le.empty()) out += (out.empty() ? "" : ",") + std::string("le=\"") + le + "\"";
  return out.empty() ? out : "{" + out + "}";
}

void MetricFamily::write(std::string& out) const {
  const std::string& name = d_.name;
  out += "# HELP " + name + " " + escaped(d_.help, false) + "\n# TYPE " + name + " " + type_name(d_.type) + "\n";
  for (const auto& [labels, s] : series_) {
    if (d_.type != MetricType::histogram) {
      out += name + labels_text(labels) + " " + metric_number(s.value) + "\n";
      continue;
    }
    // The format wants each bucket to include the ones below it: counts of 2, 3 and 1 with 7
    // observed are written as 2, 5, 6 and then 7 for +Inf.
    long below = 0;
    for (std::size_t i = 0; i < d_.buckets.size(); ++i) {
      below += s.counts[i];
      out += name + "_bucket" + labels_text(labels, metric_number(d_.buckets[i])) + " " + std::to_string(below) + "\n";
    }
    out += name + "_bucket" + labels_text(labels, "+Inf") + " " + std::to_string(s.count) + "\n";
    out += name + "_sum" + labels_text(labels) + " " + metric_number(s.value) + "\n";
    out += name + "_count" + labels_text(labels) + " " + std::to_string(s.count) + "\n";
  }
}

MetricFamily& MetricRegistry::add(MetricDescriptor descriptor) {
  // A name declared twice would put two HELP and TYPE headers for one metric on the page.
  for (const auto& f : families_)
    if (f.descriptor().name == descriptor.name) throw std::logic_error(descriptor.name + " declared twice");
  return families_.emplace_back(std::move(descriptor));
}

std::string MetricRegistry::text() const {
  std::string out;
  for (const auto& f : families_) f.write(out);
  return out;
}

}  // namespace okavin::service
