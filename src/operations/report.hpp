#pragma once
// What an operation found, told to its caller as it goes, beside what the screen shows. The commands
// turn it into lines, JSON and CSV rows; the console's menu passes the report that nobody reads (or
// the --log file, which takes the Polling data rows). Each call is made at the step where the screen
// shows the same thing, so the step lists stay as they are and say all that an operation does.
#include <array>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

// Where and when a probe went out: its port and the moment of its first send.
struct ProbeSent {
  int port_index = 0;
  Micros at = 0;
};

// Polling data's grid and sweep: the sweep probes eleven addresses from the start address, the grid
// shows the first nine of them.
inline constexpr std::size_t kPollSwept = 11;
inline constexpr std::size_t kPollShown = 9;

// One node of a Polling data refresh pass, as the pass read it.
struct NodeReading {
  int address = 0;        // its byte on the wire
  bool answered = false;  // it passed the sweep's answer test, so its place shows what came in
  // Why the sweep's verdict on it cannot be vouched for (its probe did not go out on a quiet line),
  // or none when it stands: the operation leaves that to the report (operations/sweep_judgement.hpp).
  Reason not_judged = Reason::none;
  std::array<int, 5> dropped{};  // the five receive status words before them, dropped (when answered)
  std::array<int, 6> words{};    // the six receive status words shown in its place, when answered
  std::string shown;           // the six cells of its value place as they read now
  int looks = 1;               // 2 where it was read again alone (operations/read_alone.hpp)

  bool judged() const { return not_judged == Reason::none; }
  // The six characters the node sent, when they are a reading: it answered the sweep with a verdict
  // that stands, each receive of its exchange came in without a time-out or a line error, and the
  // head of its reply (02, its address, 21, 06) came in just before them.
  std::optional<std::string> reading() const;
  // Why there is no reading ("no answer to the sweep", "a receive timed out", ...); empty when there is.
  std::string why_no_reading() const;
};

class Report {
 public:
  virtual ~Report() = default;
  // Check active: the answer test of the step whose frame went to `frame_address` (1 to 255), and
  // the six status words it was made on. They judge the frame before it: the first frame to address
  // 1 for step 1, the frame to frame_address - 1 after.
  virtual void step(int frame_address, bool passed, std::span<const int> words, ProbeSent sent) {}
  // Polling data, at the end of each refresh pass: the start address and the nine nodes shown.
  virtual void refreshed(int first_address, const std::array<NodeReading, kPollShown>& nodes) {}
  // Every other operation: the six status words of each probe frame as it goes out, to `address`
  // (Polling data's sweep sends eleven; the one-node operations one, whose answer test they are).
  virtual void probed(int address, std::span<const int> words, ProbeSent sent) {}
};

// The report that listens to nothing.
Report& no_report();

}  // namespace okavin
