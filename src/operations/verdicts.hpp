#pragma once
// What an operation run without a terminal found, in the one shape the commands and the service give
// it: a verdict per node (whether it answered, whether that stands and why not, how many looks it
// took), the reports that collect verdicts from Check active and from a one-node operation's probe,
// and the JSON objects that `okavin scan --json` and the one-node commands print.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/serial_service.hpp"
#include "operations/report.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

// Ordered: the keys of an object keep the order they were put in.
using Json = nlohmann::ordered_json;

struct Verdict {
  bool answered = false;
  std::string not_judged;  // why it does not stand; empty when it does
  // What disturbed the last look, when that is why it does not stand (none for an answer that a
  // second look did not confirm).
  Disturbance disturbance = Disturbance::none;
  int looks = 1;
  bool judged() const { return not_judged.empty(); }
};

// A verdict from one look: its answer test and what disturbed its probe.
Verdict verdict_of(bool answered, Disturbance disturbance);

// The reason given for an address that answered the sweep but not the look that was to confirm it.
extern const char* const kUnconfirmed;
// Why ff never has a verdict of Check active's.
extern const char* const kNeverJudged;

// How verdicts came out, as exit statuses and metrics tell them: not judged when one does not
// stand, else answered when one answered, else no answer.
enum class Outcome { answered, no_answer, not_judged };
Outcome outcome_of(const std::vector<std::pair<int, Verdict>>& verdicts);
const char* outcome_name(Outcome outcome);  // answered, no_answer, not_judged

// The addresses whose verdict does not stand, grouped by why, in ascending order within each reason.
std::map<std::string, std::vector<int>> by_reason(const std::vector<std::pair<int, Verdict>>& verdicts);

// Check active's verdicts by address, 1 to fe; ff has none.
struct ScanVerdicts {
  std::array<Verdict, 256> by_address{};
  std::vector<std::pair<int, Verdict>> all() const;  // 1 to fe, in order
  std::vector<int> present() const;                  // answered, with a verdict that stands
};

// Check active's steps. The status words of each frame judge the frame before it, so address 1
// (sent twice) is judged twice, every address up to fe once, and ff never: no frame follows the one
// sent to it. A verdict stands only when its probe went out on a quiet line: an address answered
// when one of its verdicts is a pass that stands, and is not judged when none is and one of them did
// not stand.
class ScanReport final : public Report {
 public:
  explicit ScanReport(const SerialService& serial) : serial_(serial) {}
  void step(int frame_address, bool passed, std::span<const int> words, ProbeSent sent) override;
  // How far the sweep has come: the last step's address.
  int steps() const { return last_; }
  // What the sweep made of `address` (1 to fe): asked once everything has come in.
  Verdict swept(int address) const;
  // Whether the answer test passed on one of the frames that judge `address`, whether that stands
  // or not: an answer to be confirmed, or to be told as not there where nobody is.
  bool passed(int address) const;

 private:
  struct Step {
    bool passed = false;
    Disturbance disturbance = Disturbance::none;
    ProbeSent sent;
  };
  const SerialService& serial_;
  std::array<Step, 257> steps_{};
  int last_ = 0;
};

// A one-node operation's probe: its answer test, and whether that can be believed, asked once all
// that came has come in.
class AnswerReport final : public Report {
 public:
  explicit AnswerReport(const SerialService& serial) : serial_(serial) {}
  void probed(int address, std::span<const int> words, ProbeSent sent) override;
  // Its answer test, whether that stands or not.
  bool answered() const { return answered_; }
  Verdict verdict() const;

 private:
  const SerialService& serial_;
  bool answered_ = false;
  Disturbance disturbance_ = Disturbance::irregular;  // no probe heard yet
  ProbeSent sent_;
};

// A node's reading in JSON: null, or its six bytes, each the character of its own code (a byte that
// is not ASCII is written \u00XX where the text is dumped as ASCII).
Json reading_json(const std::optional<std::string>& reading);

// Why a node of a refresh pass has no reading, as its JSON says it: why its sweep's verdict does not
// stand, or why what came in is no reading; empty when it has one.
std::string no_reading_reason(const NodeReading& node);
// A node of a refresh pass in JSON, the one shape the commands, the service's readings and its events
// give: its address, its sweep's verdict (`answered` null where that does not stand), whether it
// stands, its reading (null where there is none) and then why not.
Json node_json(int address, std::optional<bool> answered, const std::optional<std::string>& reading,
               const std::string& reason);
Json node_json(const NodeReading& node);

// The object `okavin scan --json` prints of a whole scan (the service answers it too); of a scan that
// a stop cut short after the address `cut_after`, what it had found so far, marked so.
Json scan_json(const ScanVerdicts& scan, std::optional<int> cut_after = std::nullopt);
// The object a one-node command prints with --json: `command` on node `address`, with the operands
// the operation table has it repeat, as the command line takes them (a value, a relay's "on").
Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict);

}  // namespace okavin
