#include "operations/runner.hpp"

#include <algorithm>
#include <array>

#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/line_settings.hpp"
#include "operations/judge.hpp"
#include "operations/operations.hpp"
#include "operations/read_alone.hpp"
#include "operations/sweep_judgement.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

// A node's longest reply and the time it may take to begin it, in whole milliseconds at the rate of
// the baud choice.
int longest_reply_ms(int baud_choice) {
  const int baud = baud_of(parameter_byte(baud_choice));
  return int(wire_time(kLongestReply, baud, 1000, Rounding::up)) + int(kTurnaroundAllowance / 1000);
}

// A further look at a verdict that could not be judged waits this long first, beyond the line being
// clear: longer than any pause of the operations, so that whatever disturbed the first look has had
// time to pass.
constexpr int kLookPause = 200;

// Thrown from a report to end the operation where it stands (between two frames) and make it again:
// a poll whose sweep could not be judged has no passes worth reading.
struct LookAgain {};

// Polling data's passes, each told as it ends. A sweep that cannot be vouched for ends the operation
// at once when a further look is allowed (LookAgain): as soon as one of its probes shows it, or at
// the end of the first pass, once all that the sweep brought has come in.
class PollReport final : public Report {
 public:
  PollReport(LineView& line, const std::function<bool(const PollPass&)>& on_pass)
      : sweep_(line), on_pass_(on_pass) {}

  // A new run of the operation on `io`, with the keys it takes and how many looks this is; with
  // `read_again`, a node that answered but could not be read is read again alone.
  void begin(Platform& io, const LineSettings& line, ScriptedKeys& keys, int look, bool may_look_again,
             bool read_again) {
    io_ = &io;
    line_ = &line;
    keys_ = &keys;
    look_ = look;
    may_look_again_ = may_look_again;
    read_again_ = read_again;
    sweep_.restart();
  }

  // A probe that shows its own disturbance ends the look at once; so does the one before it, once
  // this one goes out: the line was clear before it, so every reply to the probe before is in.
  void probed(int address, std::span<const int> words, ProbeSent sent) override {
    sweep_.probed(address, sent);
    const std::size_t k = sweep_.swept();
    if (!may_look_again_ || k >= kPollSwept) return;
    if ((k <= kPollShown && probe_disturbance(words) != Reason::none) ||
        (k >= 2 && sweep_.not_judged(k - 2) != Reason::none))
      throw LookAgain{};
  }

  void refreshed(int first_address, const std::array<NodeReading, kPollShown>& given) override {
    if (passes_ == 0 && may_look_again_ && !not_judged().empty()) throw LookAgain{};
    PollPass pass;
    pass.start = first_address;
    pass.number = ++passes_;
    pass.looks = look_;
    pass.nodes = sweep_.judged(given);
    if (read_again_)
      for (NodeReading& n : pass.nodes)
        if (n.answered && n.judged() && !n.reading()) n = read_alone(*io_, *line_, n);
    pass.not_judged = not_judged();
    if (passes_ == 1)
      for (const auto& n : pass.nodes) answered_any_ |= n.answered && n.judged();
    if (!on_pass_(pass)) keys_->key(kEnter);
  }

  PollEnd end() const { return {passes_, answered_any_, not_judged()}; }

 private:
  // The nine shown nodes whose sweep verdict does not stand, with why.
  std::vector<std::pair<int, Verdict>> not_judged() const {
    std::vector<std::pair<int, Verdict>> out;
    for (std::size_t k = 0; k < kPollShown && k < sweep_.swept(); ++k)
      if (const Reason d = sweep_.not_judged(k); d != Reason::none) {
        Verdict v;
        v.reason = d;
        v.looks = look_;
        out.push_back({sweep_.address(k), v});
      }
    return out;
  }

  SweepJudgement sweep_;
  const std::function<bool(const PollPass&)>& on_pass_;
  Platform* io_ = nullptr;
  const LineSettings* line_ = nullptr;
  ScriptedKeys* keys_ = nullptr;
  bool read_again_ = false;
  int look_ = 1;
  bool may_look_again_ = false;
  long passes_ = 0;
  bool answered_any_ = false;
};

}  // namespace

// One look at an operation: a screen, keys and a Platform of its own; the line is the same.
struct HeadlessRunner::Look {
  Screen screen;
  ScriptedKeys keys;
  Keyboard keyboard{keys};
  Platform io;
  Look(SerialLine& serial, Clock& clock, const std::function<void()>& before_block)
      : keys(clock), io(screen, keyboard, serial, clock, before_block) {}
};

HeadlessRunner::HeadlessRunner(SerialLine& serial, Clock& clock, RunSettings settings,
                               std::function<void()> before_block)
    : serial_(serial), clock_(clock), settings_(settings), before_block_(std::move(before_block)) {}

HeadlessRunner::~HeadlessRunner() = default;

std::unique_ptr<HeadlessRunner::Look> HeadlessRunner::new_look(bool after_another) {
  auto look = std::make_unique<Look>(serial_, clock_, before_block_);
  if (after_another) look->io.delay_for_clear_line(settings_.port_index, kLookPause);
  return look;
}

LineSettings HeadlessRunner::begin(const LineStart& start, int baud_choice) {
  const auto look = new_look(false);
  const LineSettings line = start(look->io, settings_.port_index, baud_choice);
  // What another program, or the start-up frame, may still have coming in must not fall into the
  // first verdict; nor what came before.
  if (!settings_.fixed_pauses) look->io.await_quiet_line(settings_.port_index);
  return line;
}

int HeadlessRunner::scan_steps() const { return scanning_ ? scanning_->steps() : 0; }

ScanVerdicts HeadlessRunner::scan(const LineSettings& line) {
  ScanReport report(serial_);
  scanning_ = &report;
  struct Forget {
    const ScanReport*& scanning;
    ~Forget() { scanning = nullptr; }
  } forget{scanning_};
  so_far_ = {};
  const auto look = new_look(false);
  // The sweep's probes go at their time: what a device held back comes late, and is looked at again.
  look->io.probes_at_their_time(!settings_.fixed_pauses);
  try {
    check_active(look->io, line, report);
  } catch (const ProgramExit&) {
    // Each frame judges the address before its own: the last one's address is not judged yet.
    reached_ = report.steps();
    for (int a = 1; a < reached_ && a <= 254; ++a) so_far_.by_address[static_cast<std::size_t>(a)] = report.swept(a);
    throw;
  }
  reached_ = report.steps();
  look->io.probes_at_their_time(false);
  // The last frames' answers, however late within the allowance, are in before the sweep is judged.
  if (!settings_.fixed_pauses) look->io.delay_for_answers(settings_.port_index, 0);
  look->io.note_verdicts();
  return confirmed(look->io, line, report);
}

Answered HeadlessRunner::answer(std::string_view name, const std::vector<std::string>& operands,
                                const LineSettings& line) {
  const OperationSpec& op = *find_operation(name);
  Answered answered{AnswerReport(serial_)};
  bool late_before = false;
  for (;; ++answered.looks) {
    const auto look = new_look(answered.looks > 1);
    look->keys.type(prompt_keys(op, operands));
    op.function(look->io, line, answered.probe);
    // What the device may still hold of the probe's window comes in before the verdict is taken;
    // after no answer, long enough for an answer that a held-up line brings late.
    if (!settings_.fixed_pauses)
      look->io.delay_for_answers(settings_.port_index, answered.probe.answered() ? 0 : kLookPause);
    look->io.note_verdicts();
    const Reason why = answered.probe.verdict().reason;
    // A reply that names the node but comes late at every look is late for this rate.
    if (why == Reason::late_answer && late_before) {
      answered.wrong_rate = true;
      return answered;
    }
    late_before = why == Reason::late_answer;
    if (why == Reason::none || answered.looks > retries()) return answered;
  }
}

PollEnd HeadlessRunner::poll(const std::vector<std::string>& operands, const LineSettings& line,
                             const std::function<bool(const PollPass&)>& on_pass) {
  PollReport report(serial_, on_pass);
  for (int looks = 1;; ++looks) {
    const auto look = new_look(looks > 1);
    look->keys.type(prompt_keys(*find_operation("poll"), operands));
    report.begin(look->io, line, look->keys, looks, looks <= retries(), !settings_.fixed_pauses);
    try {
      polling_data(look->io, line, report);
    } catch (const LookAgain&) {
      continue;
    }
    return report.end();
  }
}

// One more look at the addresses `first` to `last`, as the sweep looked at them: the frame to each
// and the one after the last, each after the sweep's pause, every frame judging the one before it. A
// look at a verdict that could not be judged (`longer`) waits longer first, and gives the node the
// time of the longest reply more before it is judged: a node that turns around late is heard.
std::vector<Verdict> HeadlessRunner::look_at(Platform& io, const LineSettings& line, int first, int last, bool longer) {
  const int pause = check_active_pause(line.baud_choice);
  io.delay_for_clear_line(line.port_index, longer ? kLookPause : pause);
  io.send_frame(line.port_index, node_frame(first, kCheckActive));
  std::vector<ProbeSent> probes;
  for (int next = first + 1; next <= last + 1; ++next) {
    io.delay_for_reply(line.port_index, longer ? pause + longest_reply_ms(line.baud_choice) : pause);
    io.send_frame(line.port_index, node_frame(next, kCheckActive));
    probes.push_back(io.probe_sent(line.port_index));
  }
  io.delay_for_answers(line.port_index, 0);  // whatever the device still holds, and a late answer, comes in
  io.note_verdicts();
  std::vector<Verdict> verdicts;
  verdicts.reserve(probes.size());
  for (const ProbeSent& p : probes) verdicts.push_back(verdict_of(judge(serial_.ledger(p.port_index), p.at)));
  return verdicts;
}

// The sweep's verdicts, (unless the pauses are fixed) each answer that stands confirmed by a second
// look, and each verdict that does not stand looked at again, up to `retries` further looks per
// address, with longer pauses. An answer that a look does not confirm is not judged.
// Addresses that answered one after another are confirmed in one run of frames, as the sweep sent
// them, so that no frame goes twice in a row. A node whose reply named it but came late even to a
// longer look, or not at all, answers later than this rate allows: then no address is vouched for as
// not there, nor where an answer the sweep heard was not heard again.
ScanVerdicts HeadlessRunner::confirmed(Platform& io, const LineSettings& line, const ScanReport& swept) {
  const bool confirm = !settings_.fixed_pauses;
  ScanVerdicts& scan = so_far_;  // what a stop finds, as far as it has come
  auto& verdicts = scan.by_address;
  std::array<bool, 256> confirming{};
  for (std::size_t a = 1; a <= 254; ++a) {
    verdicts[a] = swept.swept(static_cast<int>(a));
    confirming[a] = confirm && verdicts[a].judged() && verdicts[a].answered;
  }
  for (std::size_t first = 1; first <= 254; ++first) {
    if (!confirming[first]) continue;
    std::size_t last = first;
    while (last < 254 && confirming[last + 1]) ++last;
    const auto looks = look_at(io, line, static_cast<int>(first), static_cast<int>(last), false);
    for (std::size_t a = first; a <= last; ++a) {
      Verdict v = looks[a - first];
      v.looks = 2;
      if (v.judged() && !v.answered) v.reason = Reason::unconfirmed;
      verdicts[a] = v;
    }
    first = last;
  }
  // A node whose reply named it is there: no look of its own makes it "no answer".
  std::array<bool, 256> named{};
  for (std::size_t a = 1; a <= 254; ++a) named[a] = verdicts[a].reason == Reason::late_answer;
  auto look_again = [&](std::size_t a) {
    const Reason r = verdicts[a].reason;
    return r != Reason::none && r != Reason::unconfirmed && r != Reason::wrong_rate;
  };
  // Further looks at what could not be judged, up to `retries` rounds, each at the addresses that
  // still need one in runs of neighbours, as the sweep sent them, with the longer pauses.
  for (int round = 0; round < retries(); ++round) {
    bool looked = false;
    for (std::size_t first = 1; first <= 254; ++first) {
      if (!look_again(first)) continue;
      std::size_t last = first;
      while (last < 254 && look_again(last + 1)) ++last;
      const auto looks = look_at(io, line, static_cast<int>(first), static_cast<int>(last), true);
      for (std::size_t a = first; a <= last; ++a) {
        Verdict v = looks[a - first];
        v.looks = verdicts[a].looks + 1;
        if (confirming[a] && v.judged() && !v.answered) v.reason = Reason::unconfirmed;
        named[a] = named[a] || v.reason == Reason::late_answer;
        // Late even to a look that waits longer, or not heard at all where it was heard before.
        if (named[a] && (v.reason == Reason::late_answer || (v.judged() && !v.answered))) v.reason = Reason::wrong_rate;
        verdicts[a] = v;
      }
      first = last;
      looked = true;
    }
    if (!looked) break;
  }
  bool late_for_the_rate = false;
  for (std::size_t a = 1; a <= 254; ++a) {
    Verdict& v = verdicts[a];
    if (named[a] && v.judged() && !v.answered) v.reason = Reason::wrong_rate;
    late_for_the_rate = late_for_the_rate || v.reason == Reason::wrong_rate;
  }
  // Replies that come later than the rate allows may still be on their way for any address, and a
  // line that lost a reply it had brought may have lost any other: none of them is vouched for as not
  // there.
  const bool lost = std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.reason == Reason::unconfirmed; });
  if (late_for_the_rate || lost)
    for (std::size_t a = 1; a <= 254; ++a)
      if (verdicts[a].judged() && !verdicts[a].answered)
        verdicts[a].reason = late_for_the_rate ? Reason::wrong_rate : Reason::answers_lost;
  return scan;
}

}  // namespace okavin
