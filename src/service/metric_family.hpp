#pragma once
// Metrics as Prometheus client libraries keep them: each declared once by a descriptor (its name,
// type, help and labels), its series by label values, and the text exposition written from the
// descriptors. Label values that are known in advance (the kinds of a counter) are declared with
// their label, and their series are there at 0 from the start: a rate() over them has data before
// the first event. Not thread-safe: the owner holds its own lock.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace okavin::service {

enum class MetricType { counter, gauge, histogram };

struct MetricLabel {
  std::string name;
  std::vector<std::string> known = {};  // values whose series are present from the start
};

struct MetricDescriptor {
  std::string name;
  MetricType type;
  std::string help;
  std::vector<MetricLabel> labels = {};
  std::vector<double> buckets = {};  // a histogram's upper bounds, ascending; +Inf is implied
};

// Label values in the order of the descriptor's labels.
using LabelValues = std::vector<std::string>;

class MetricFamily {
 public:
  // Makes the series of every combination of the labels' known values (none when a label has none).
  explicit MetricFamily(MetricDescriptor descriptor);
  const MetricDescriptor& descriptor() const { return d_; }

  // A counter goes up by `by` (never down); a gauge moves by it. The series is made at 0 first.
  void add(const LabelValues& labels, double by = 1);
  // A gauge takes any value; a counter, the count of a source that keeps its own (never less).
  void set(const LabelValues& labels, double value);
  void observe(const LabelValues& labels, double value);  // histograms only
  // The series is there (at 0 when it is new).
  void make(const LabelValues& labels);
  bool has(const LabelValues& labels) const;
  // A counter's or a gauge's value; none before the series is made.
  std::optional<double> value(const LabelValues& labels) const;

  // # HELP, # TYPE and every series, ordered by label values.
  void write(std::string& out) const;

 private:
  struct Series {
    double value = 0;                 // counter, gauge; a histogram's sum
    std::vector<long> counts = {};    // a histogram's observations per bucket (not cumulative)
    long count = 0;
  };
  Series& series(const LabelValues& labels);
  std::string labels_text(const LabelValues& labels, const std::string& le = {}) const;

  MetricDescriptor d_;
  std::map<LabelValues, Series> series_;
};

// The families in the order they were declared, written one after another.
class MetricRegistry {
 public:
  MetricFamily& add(MetricDescriptor descriptor);
  std::string text() const;

 private:
  std::deque<MetricFamily> families_;  // stable references as more are added
};

// A sample value as the text format writes it: the shortest form that reads back the same, NaN,
// +Inf and -Inf.
std::string metric_number(double value);

}  // namespace okavin::service
