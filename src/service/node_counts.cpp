#include "service/node_counts.hpp"

namespace okavin::service {

std::optional<long> six_digits(const std::string& reading) {
  if (reading.size() != 6) return std::nullopt;
  long v = 0;
  for (char c : reading) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

long NodeCounts::reading(long value) {
  const long rose = !counted_to_ ? 0 : value >= *counted_to_ ? value - *counted_to_ : value;
  total_ += rose;
  counted_to_ = value;
  started_ = true;
  return rose;
}

}  // namespace okavin::service
