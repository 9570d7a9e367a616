#pragma once
// What the service found on the bus, in the shapes its clients read: a one-node operation's verdict
// and Check active's list as the commands print them with --json, and one refresh pass's readings.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/frame.hpp"

namespace okavin::service {

using Json = nlohmann::json;
using SystemTime = std::chrono::system_clock::time_point;

// 2024-03-05T13:07:09.042Z
std::string iso_utc(SystemTime when);
// An ISO 8601 time as a client sends it (date and time, seconds optional fraction, Z or an offset;
// a date alone is midnight UTC): milliseconds since the epoch, or nothing.
std::optional<long long> parse_iso(const std::string& text);
long long epoch_ms(SystemTime when);
// Compact JSON; bytes that are not UTF-8 are replaced rather than thrown on.
std::string dump(const Json& j);

// How a verdict came out, as the metrics and the log count it.
enum class Outcome { answered, no_answer, not_judged };
const char* outcome_name(Outcome o);
// A disturbance as a metric's label: bytes_during_probe, receive_error, timed_out, irregular.
const char* disturbance_kind(Disturbance d);

// A one-node operation's answer, after its last look.
struct Answer {
  std::string command;            // relay, preset, divider, reset, setup
  int address = 0;                // the byte on the wire
  std::vector<std::string> operands;  // as the command line takes them: "1b", "on" ...
  bool answered = false;
  Disturbance why = Disturbance::none;  // none: the verdict stands
  int looks = 1;
  Outcome outcome() const;
  Json json() const;  // the object `okavin COMMAND ... --json` prints
};

// Check active's verdicts by address.
struct ScanResult {
  SystemTime time;
  std::vector<int> present;
  std::vector<std::pair<int, Disturbance>> not_judged;  // 1 to 254 whose verdict did not stand
  Json json() const;  // the object `okavin scan --json` prints
};

// One node of a refresh pass. `reading` holds the six characters only when the node passed the
// sweep with a verdict that stands and all six receives of this pass came in clean.
struct NodeReading {
  int address = 0;
  std::optional<std::string> reading;
  std::optional<bool> answered;  // the sweep's verdict; none when it did not stand
  bool judged = true;
  Disturbance why = Disturbance::none;  // the sweep's probe, when its verdict did not stand
  bool unclean = false;          // the receives of the reading brought a time-out or a line error
  std::string reason;            // why there is no reading, when there is none
  SystemTime time;
  bool stale = false;            // the line is down: this is the last known
  Json json() const;
};

// The nine places of one refresh pass of Polling data from `start`.
struct PassResult {
  int start = 0;
  SystemTime time;
  double seconds = 0;  // since the previous pass ended (or the sweep began)
  std::vector<NodeReading> nodes;
};

}  // namespace okavin::service
