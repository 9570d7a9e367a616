#pragma once
// What an operation run without a terminal found, in the one shape the commands and the service give
// it: a verdict per node (whether it answered, whether that stands and why not, how many looks it
// took), and the reports that collect verdicts from Check active and from a one-node operation's
// probe. Their JSON objects are in verdicts_json.hpp, apart, so that the JSON library's header is
// compiled only where JSON is written.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "link/line_view.hpp"
#include "operations/judge.hpp"
#include "operations/report.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

struct Verdict {
  bool answered = false;
  Reason reason = Reason::none;  // why it does not stand; none when it does
  int looks = 1;
  bool judged() const { return reason == Reason::none; }
  const char* why() const { return describe(reason); }
};

// A verdict from one look, as the judge gave it.
Verdict verdict_of(const Judgement& judgement);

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
// sent to it. An address answered when one of its verdicts is a pass that stands, and is not judged
// when none is and one of them did not stand (operations/judge.hpp).
class ScanReport final : public Report {
 public:
  explicit ScanReport(LineView& line) : line_(line) {}
  void step(int frame_address, bool passed, std::span<const int> words, ProbeSent sent) override;
  // How far the sweep has come: the last step's address.
  int steps() const { return last_; }
  // What the sweep made of `address` (1 to fe): asked once everything has come in.
  Verdict swept(int address) const;

 private:
  LineView& line_;
  std::array<std::optional<ProbeSent>, 257> steps_{};
  int last_ = 0;
};

// A one-node operation's probe: its answer test, and whether that can be believed, asked once all
// that came has come in.
class AnswerReport final : public Report {
 public:
  explicit AnswerReport(LineView& line) : line_(line) {}
  void probed(int address, std::span<const int> words, ProbeSent sent) override;
  // Its answer test, whether that stands or not.
  bool answered() const { return answered_; }
  Verdict verdict() const;

 private:
  LineView& line_;
  bool answered_ = false;
  std::optional<ProbeSent> sent_;  // none before the probe
};

}  // namespace okavin
