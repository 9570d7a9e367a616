#pragma once
// Runs the console's own node operations without a terminal, for the commands and the service alike:
// each look at an operation on a screen nobody sees, with keys of its own that type the operands at
// the operation's prompts, over the one serial service of the line. It begins on a quiet line, looks
// again at what could not be judged (up to `retries` more looks), confirms each address that Check
// active found with a second look, and judges Polling data's sweep, so that what it gives back
// are verdicts and readings, never screen text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "link/line_settings.hpp"
#include "link/serial_service.hpp"
#include "operations/operation_table.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"
#include "operations/verdicts.hpp"

namespace okavin {

// How the line begins once the port is open, as the console begins it (initialise, start-up frame).
using LineStart = std::function<LineSettings(Platform& io, int port_index, int baud_choice)>;

// More looks at a verdict that could not be judged, unless told otherwise.
inline constexpr int kDefaultRetries = 2;
inline constexpr int kMostRetries = 10;

struct RunSettings {
  int port_index = 0;
  int retries = kDefaultRetries;  // more looks at a verdict that could not be judged
  bool fixed_pauses = false;  // the pauses exactly the console's own: no quiet start, no further look
};

// One refresh pass of Polling data, its nodes judged by the sweep.
struct PollPass {
  int start = 0;    // the first node's address, as the operation took it
  long number = 0;  // 1 for the first
  int looks = 1;    // the looks the sweep took
  std::array<NodeReading, kPollShown> nodes{};
  std::vector<std::pair<int, Verdict>> not_judged;  // the nodes whose sweep verdict does not stand
};

// A one-node operation's last look: its verdict is asked once all that came has come in (a command
// asks after the line has gone quiet), since a device may hand over late what came before the probe.
struct Answered {
  AnswerReport probe;
  int looks = 1;
  bool wrong_rate = false;  // its reply came late at two looks in a row
  Verdict verdict() const {
    Verdict v = probe.verdict();
    if (wrong_rate) v.reason = Reason::wrong_rate;
    v.looks = looks;
    return v;
  }
};

// What a Polling data run ended with.
struct PollEnd {
  long passes = 0;
  bool answered_any = false;  // a node answered the sweep, with a verdict that stands
  std::vector<std::pair<int, Verdict>> not_judged;
};

class HeadlessRunner {
 public:
  // `before_block` runs whenever an operation is about to wait (a pause, a receive): a progress line
  // is drawn there, or a line that is gone is told by throwing.
  HeadlessRunner(SerialLine& serial, Clock& clock, RunSettings settings, std::function<void()> before_block = {});
  ~HeadlessRunner();

  // The port is open: the line begins as the console begins it, then, unless the pauses are fixed,
  // waits until it has been quiet for the longest reply, forgetting what came (another program's
  // last reply, or the start-up frame's).
  LineSettings begin(const LineStart& start, int baud_choice);

  // Check active, each address that answered confirmed by a look of its own.
  ScanVerdicts scan(const LineSettings& line);
  // The one-node operation `name` with its operands, as the command line takes them.
  Answered answer(std::string_view name, const std::vector<std::string>& operands, const LineSettings& line);
  // Polling data from the address in `operands`: `on_pass` hears each refresh pass as it ends, inside
  // the operation, and returns false to end the refresh after it (an Enter is typed, as at the
  // console). A sweep that could not be judged is made again, up to `retries` more times, before its
  // first pass is told.
  PollEnd poll(const std::vector<std::string>& operands, const LineSettings& line,
               const std::function<bool(const PollPass&)>& on_pass);

  // How far the Check active running now has come (its last step's address), 0 before its first.
  int scan_steps() const;
  // What the last scan had found when a stop cut it short (ProgramExit): the sweep's verdicts of the
  // addresses its frames had judged, confirmed as far as the confirmation had come.
  const ScanVerdicts& scan_so_far() const { return so_far_; }
  // The address the last scan's sweep had come to, as scan_steps() counted it.
  int scan_reached() const { return reached_; }

 private:
  struct Look;
  std::unique_ptr<Look> new_look(bool after_another);
  int retries() const { return settings_.fixed_pauses ? 0 : settings_.retries; }
  ScanVerdicts confirmed(Platform& io, const LineSettings& line, const ScanReport& swept);
  std::vector<Verdict> look_at(Platform& io, const LineSettings& line, int first, int last, bool longer);

  SerialLine& serial_;
  Clock& clock_;
  RunSettings settings_;
  std::function<void()> before_block_;
  const ScanReport* scanning_ = nullptr;
  ScanVerdicts so_far_;
  int reached_ = 0;
};

}  // namespace okavin
