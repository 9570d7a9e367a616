#include "operations/runner.hpp"

#include <array>

#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/line_settings.hpp"
#include "link/uart.hpp"
#include "operations/operations.hpp"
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
  PollReport(const SerialService& serial, const std::function<bool(const PollPass&)>& on_pass)
      : sweep_(serial), on_pass_(on_pass) {}

  // A new run of the operation, with the keys it takes and how many looks this is.
  void begin(ScriptedKeys& keys, int look, bool may_look_again) {
    keys_ = &keys;
    look_ = look;
    may_look_again_ = may_look_again;
    sweep_.restart();
  }

  void probed(int address, std::span<const int> words, ProbeSent sent) override {
    sweep_.probed(address, words, sent);
    if (sweep_.swept() <= kPollShown && may_look_again_ && probe_disturbance(words) != Disturbance::none)
      throw LookAgain{};
  }

  void refreshed(int first_address, const std::array<NodeReading, kPollShown>& given) override {
    if (passes_ == 0 && may_look_again_ && !not_judged().empty()) throw LookAgain{};
    PollPass pass;
    pass.start = first_address;
    pass.number = ++passes_;
    pass.looks = look_;
    pass.nodes = sweep_.judged(given);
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
      if (const Disturbance d = sweep_.not_judged(k); d != Disturbance::none) {
        Verdict v = verdict_of(false, d);
        v.looks = look_;
        out.push_back({sweep_.address(k), v});
      }
    return out;
  }

  SweepJudgement sweep_;
  const std::function<bool(const PollPass&)>& on_pass_;
  ScriptedKeys* keys_ = nullptr;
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
  Look(SerialService& serial, Clock& clock, const std::function<void()>& before_block)
      : keys(clock), io(screen, keyboard, serial, clock, before_block) {}
};

HeadlessRunner::HeadlessRunner(SerialService& serial, Clock& clock, RunSettings settings,
                               std::function<void()> before_block)
    : serial_(serial), clock_(clock), settings_(settings), before_block_(std::move(before_block)) {}

HeadlessRunner::~HeadlessRunner() = default;

std::unique_ptr<HeadlessRunner::Look> HeadlessRunner::new_look(bool after_another) {
  auto look = std::make_unique<Look>(serial_, clock_, before_block_);
  if (after_another) look->io.delay_for_clear_line(settings_.port, kLookPause);
  return look;
}

LineSettings HeadlessRunner::begin(const LineStart& start, int baud_choice) {
  const auto look = new_look(false);
  const LineSettings line = start(look->io, settings_.port, baud_choice);
  // What another program, or the start-up frame, may still have coming in must not fall into the
  // first verdict; nor what came before.
  if (!settings_.fixed_pauses) look->io.await_quiet_line(settings_.port);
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
  try {
    check_active(look->io, line, report);
  } catch (const ProgramExit&) {
    // Each frame judges the address before its own: the last one's address is not judged yet.
    reached_ = report.steps();
    for (int a = 1; a < reached_ && a <= 254; ++a) so_far_.by_address[static_cast<std::size_t>(a)] = report.swept(a);
    throw;
  }
  reached_ = report.steps();
  return confirmed(look->io, line, report);
}

Answered HeadlessRunner::answer(std::string_view name, const std::vector<std::string>& operands,
                                const LineSettings& line) {
  const OperationSpec& op = *find_operation(name);
  Answered answered{AnswerReport(serial_)};
  for (;; ++answered.looks) {
    const auto look = new_look(answered.looks > 1);
    look->keys.type(prompt_keys(op, operands));
    op.function(look->io, line, answered.probe);
    // What the device may still hold of the probe's window comes in before the verdict is taken;
    // after no answer, long enough for an answer that a held-up line brings late.
    if (!settings_.fixed_pauses)
      look->io.delay_for_clear_line(settings_.port, answered.probe.answered() ? 0 : kLookPause);
    if (answered.verdict().judged() || answered.looks > retries()) return answered;
  }
}

PollEnd HeadlessRunner::poll(const std::vector<std::string>& operands, const LineSettings& line,
                             const std::function<bool(const PollPass&)>& on_pass) {
  PollReport report(serial_, on_pass);
  for (int looks = 1;; ++looks) {
    const auto look = new_look(looks > 1);
    look->keys.type(prompt_keys(*find_operation("poll"), operands));
    report.begin(look->keys, looks, looks <= retries());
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
// time of the longest reply more before it is judged: a node that turns around late is heard. With
// `silence_after_fail` the address after the last is known to be empty: after a probe that fails
// nothing may come in, and what does is a late answer.
std::vector<Verdict> HeadlessRunner::look_at(Platform& io, const LineSettings& line, int first, int last, bool longer,
                                             bool silence_after_fail) {
  const int pause = check_active_pause(line.baud_choice);
  io.delay_for_clear_line(line.port, longer ? kLookPause : pause);
  io.send_frame(line.port, node_frame(first, kCheckActive));
  std::vector<std::pair<std::vector<int>, Micros>> probes;
  for (int next = first + 1; next <= last + 1; ++next) {
    io.delay_for_reply(line.port, longer ? pause + longest_reply_ms(line.baud_choice) : pause);
    std::vector<int> words = io.send_frame(line.port, node_frame(next, kCheckActive));
    probes.emplace_back(std::move(words), io.frame_began());
  }
  io.delay_for_clear_line(line.port, 0);  // whatever the device still holds comes in
  std::vector<Verdict> verdicts;
  for (const auto& [words, sent] : probes) {
    const bool answered = answer_test(status_xor(words));
    Disturbance d = probe_disturbance(words);
    if (d == Disturbance::none) d = serial_.misjudged(line.port, sent, !answered, silence_after_fail, kCheckActiveReply);
    verdicts.push_back(verdict_of(answered, d));
  }
  return verdicts;
}

// The sweep's verdicts, (unless the pauses are fixed) each answer confirmed by a second look, and
// each verdict that does not stand looked at again, up to `retries` further looks per address. An
// answer that a look does not confirm is not judged: on a line whose replies come frames late, every
// answer lands on some later address. Addresses that answered one after another are confirmed in one
// run of frames, as the sweep sent them, so that no frame goes twice in a row.
ScanVerdicts HeadlessRunner::confirmed(Platform& io, const LineSettings& line, const ScanReport& swept) {
  const bool confirm = !settings_.fixed_pauses;
  ScanVerdicts& scan = so_far_;  // what a stop finds, as far as it has come
  auto& verdicts = scan.by_address;
  std::array<bool, 256> confirming{};
  for (std::size_t a = 1; a <= 254; ++a) {
    verdicts[a] = swept.swept(static_cast<int>(a));
    // A pass that does not stand (an earlier reply came in its window) is confirmed as well: where
    // nobody is there, replies come late, and that is to be said rather than a quiet "not there".
    confirming[a] = confirm && swept.passed(static_cast<int>(a));
  }
  for (std::size_t first = 1; first <= 254; ++first) {
    if (!confirming[first]) continue;
    std::size_t last = first;
    while (last < 254 && confirming[last + 1]) ++last;
    const auto looks = look_at(io, line, static_cast<int>(first), static_cast<int>(last), false);
    for (std::size_t a = first; a <= last; ++a) {
      Verdict v = looks[a - first];
      v.looks = 2;
      if (v.judged() && !v.answered) v.not_judged = kUnconfirmed;
      verdicts[a] = v;
    }
    first = last;
  }
  for (std::size_t a = 1; a <= 254; ++a) {
    Verdict& v = verdicts[a];
    // Further looks only at what could not be judged, or at an answer whose confirmation was.
    for (int more = 0; more < retries() && !v.judged() && v.not_judged != kUnconfirmed; ++more) {
      const int looks = v.looks + 1;
      const bool next_empty = a < 254 && verdicts[a + 1].judged() && !verdicts[a + 1].answered && !confirming[a + 1];
      v = look_at(io, line, static_cast<int>(a), static_cast<int>(a), true, next_empty).front();
      v.looks = looks;
      if (confirming[a] && v.judged() && !v.answered) v.not_judged = kUnconfirmed;
    }
  }
  return scan;
}

}  // namespace okavin
