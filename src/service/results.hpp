#pragma once
// What the service found on the bus, in the shapes its clients read: times in ISO 8601, a verdict's
// kind for the metrics, and one refresh pass's readings. Verdicts are the commands' own
// (operations/verdicts.hpp), in the objects the commands print with --json.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/iso_time.hpp"
#include "operations/runner.hpp"
#include "operations/verdicts_json.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin::service {

using SystemTime = std::chrono::system_clock::time_point;

// An ISO 8601 time as a client sends it (date and time, seconds optional fraction, Z or an offset;
// a date alone is midnight UTC): milliseconds since the epoch, or nothing.
std::optional<long long> parse_iso(const std::string& text);
long long epoch_ms(SystemTime when);
// A reading's six characters as a number, where they are six digits.
std::optional<long> reading_number(const std::string& reading);
// Compact JSON; bytes that are not UTF-8 are replaced rather than thrown on.
std::string dump(const Json& j);

// Why a verdict does not stand, as a metric's label (protocol/reasons.hpp).
const char* not_judged_kind(const Verdict& verdict);

// A polled node as the service keeps it: what the last refresh pass read of it, as a command reads
// it (`reading` only where the node passed the sweep with a verdict that stands and its receives
// came in clean, its head in place), with when, and whether the line has gone down since.
struct PolledNode {
  int address = 0;
  std::optional<std::string> reading;
  std::optional<bool> answered;  // the sweep's verdict; none when it did not stand
  bool judged = true;
  Reason why = Reason::none;  // the sweep's probe, when its verdict did not stand
  bool unclean = false;          // it answered, but its receives did not bring a reading
  std::string reason;            // why there is no reading, when there is none
  SystemTime time;
  bool stale = false;            // the line is down: this is the last known
  Json json() const;
};

// The line's state as the status and the events give it: up or down, why it is down, the device and
// its rate.
Json line_json(bool up, const std::string& reason, const std::string& device, int baud);

// The nine places of one refresh pass of Polling data from `start`.
struct PassResult {
  int start = 0;
  SystemTime time;
  double seconds = 0;  // since the previous pass ended (or the sweep began)
  int looks = 1;       // the looks its sweep took
  long number = 1;     // 1 for the first pass after its sweep: the one whose verdicts are new
  std::vector<PolledNode> nodes;
};

// A pass of the runner's as the service keeps it, ended at `time`, `seconds` after the one before.
PassResult pass_result(const PollPass& pass, SystemTime time, double seconds);

}  // namespace okavin::service
