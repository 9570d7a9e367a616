/*
 * Turns bus events into lines of text, which all go out through log_line() under one lock.
 */
#include "service/log.hpp"

#include <cstdio>
#include <mutex>

#include "protocol/hex.hpp"

namespace okavin::service {
namespace {
std::mutex log_mutex;
}

void log_line(const std::string& text) {
  std::lock_guard lock(log_mutex);
  std::fprintf(stderr, "okavin serve: %s\n", text.c_str());
  std::fflush(stderr);
}

void LogListener::line(bool up, const std::string& reason) {
  log_line(up ? std::string("line up") : "line down: " + reason);
}

// A scan's body must hold "present" and "not_judged". A scan that finds nobody reads "scan:
// present: none, 2 not judged, 1.25 s", with the client after it if there is one.
void LogListener::verdict(const VerdictEvent& v) {
  std::string text = v.command;
  if (v.address >= 0) text += " " + hex2(v.address);
  if (v.command == "scan") {
    const std::string present = hex_list(v.body["present"].get<std::vector<int>>());
    text += ": present: " + (present.empty() ? std::string("none") : present);
    // The list must hold at least ff, as the size is unsigned: three entries give 2.
    const std::size_t skipped = v.body["not_judged"].size() - 1;  // ff is never judged
    if (skipped) text += ", " + std::to_string(skipped) + " not judged";
  } else {
    text += std::string(": ") + outcome_name(v.outcome);
    // The number of looks is told only when it took more than one.
    if (v.body.contains("looks") && v.body["looks"].get<int>() > 1)
      text += " (" + std::to_string(v.body["looks"].get<int>()) + " looks)";
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, ", %.2f s", v.seconds);
  log_line(text + secs + (v.client.empty() ? "" : ", for " + v.client));
}

}  // namespace okavin::service
