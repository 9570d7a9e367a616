#pragma once
// The figures Prometheus scrapes from GET /metrics, in its text format: the reading of each polled
// node where its six characters are digits, whether it answered, refresh passes, operations by kind
// and result, verdicts not judged, line errors by kind, whether the line is up, the queue's length,
// and how long each exchange held the line.
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "service/bus_events.hpp"
#include "service/store.hpp"

namespace okavin::service {

class Metrics final : public BusListener {
 public:
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;
  std::string text(std::size_t queue) const;
  // The database's failures and dropped rows are told from `store` from now on.
  void watch(const Store& store) { store_ = &store; }

 private:
  static constexpr std::array<double, 12> kBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60, 120};
  struct Histogram {
    std::array<long, kBuckets.size()> counts{};
    long count = 0;
    double sum = 0;
    void observe(double seconds);
  };
  mutable std::mutex mutex_;
  bool up_ = false;
  bool was_up_ = false;
  std::map<int, std::string> readings_;  // address: six digits
  std::map<int, int> answered_;          // address: 1, 0; absent while not judged
  std::map<int, long> passes_;           // start address
  std::map<std::pair<std::string, std::string>, long> operations_;  // kind, result
  std::map<std::string, long> not_judged_;                          // kind
  std::map<std::string, long> line_errors_;                         // kind
  std::map<std::string, Histogram> durations_;                      // kind
  const Store* store_ = nullptr;
};

}  // namespace okavin::service
