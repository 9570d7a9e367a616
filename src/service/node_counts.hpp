#pragma once
// The counts a polled node added up while the service watched it: what its reading rose by from one
// reading to the next. A reading that fell (a reset, a counter that wrapped) counts from 0; after a
// preset the next reading is where counting goes on from, since the client set the counter.
#include <optional>
#include <string>

namespace okavin::service {

// The six characters as a number when they are six digits.
std::optional<long> six_digits(const std::string& reading);

class NodeCounts {
 public:
  // Adds what `reading` rose by, and gives it; the first reading sets where counting starts.
  long reading(long value);
  // The counter was preset: the next reading is where counting goes on from.
  void preset() { counted_to_.reset(); }
  long long total() const { return total_; }
  bool started() const { return started_; }

 private:
  std::optional<long> counted_to_;
  long long total_ = 0;
  bool started_ = false;
};

}  // namespace okavin::service
