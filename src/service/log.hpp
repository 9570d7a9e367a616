#pragma once
// Log lines on standard error, one per event, for journald: no colour, no terminal needed, never a
// secret. Lines from several threads never mix.
#include <string>

#include "service/bus_events.hpp"

namespace okavin::service {

void log_line(const std::string& text);

// Tells the line going down and coming up, each scan's result and each client's operation with its
// verdict.
class LogListener final : public BusListener {
 public:
  void line(bool up, const std::string& reason) override;
  void verdict(const VerdictEvent& verdict) override;
};

}  // namespace okavin::service
