#include "operations/runner.hpp"

#include <array>

#include "console/keyboard.hpp"
#include "console/line_input.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/frame.hpp"
#include "link/uart.hpp"
#include "operations/operations.hpp"
#include "operations/sweep_judgement.hpp"

namespace okavin {
namespace {

constexpr HeadlessOperation kOperations[] = {
    {"scan", check_active, Finds::verdicts}, {"poll", polling_data, Finds::readings},
    {"preset", preset, Finds::answer},       {"divider", set_divider, Finds::answer},
    {"reset", reset_node, Finds::answer},    {"setup", setup, Finds::answer},
    {"relay", set_relay, Finds::answer},
};

// The keys an operator types at the operation's prompts for these operands.
void type_operands(std::string_view name, const std::vector<std::string>& ops, ScriptedKeys& keys) {
  if (name == "preset" || name == "divider") {
    keys.type(ops[0] + "\r").type(ops[1]);  // six keys, no Enter: the field takes exactly six
  } else if (name == "relay") {
    keys.type(ops[0] + "\r").type(ops[1] == "on" ? "1\r" : "0\r");  // checked: "on" or "off"
  } else {
    for (const auto& op : ops) keys.type(op + "\r");
  }
}

// A node's longest reply and the time it may take to begin it, in whole milliseconds at the rate of
// the baud choice.
int longest_reply_ms(int BR) {
  const int baud = baud_of(parameter_byte(BR));
  return (kLongestReply * 10 * 1000 + baud - 1) / baud + int(kTurnaroundAllowance / 1000);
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
    if (sweep_.swept() <= 9 && may_look_again_ && probe_disturbance(words) != Disturbance::none)
      throw LookAgain{};
  }

  void refreshed(int nd1, const std::array<NodeReading, 9>& given) override {
    if (passes_ == 0 && may_look_again_ && !not_judged().empty()) throw LookAgain{};
    PollPass pass;
    pass.start = nd1;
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
    for (std::size_t k = 0; k < 9 && k < sweep_.swept(); ++k)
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

const HeadlessOperation* headless_operation(std::string_view name) {
  for (const auto& o : kOperations)
    if (name == o.name) return &o;
  return nullptr;
}

std::optional<int> prompt_number(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(kFieldLength)) return std::nullopt;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  return parse_number(text, 16);
}

bool six_characters(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<int> node_address(std::string_view text) {
  const auto number = prompt_number(text);
  if (!number) return std::nullopt;
  return *number & 0xFF;
}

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
  if (after_another) look->io.delay_for_clear_line(settings_.COM, kLookPause);
  return look;
}

LineSettings HeadlessRunner::begin(const LineStart& start, int BR) {
  const auto look = new_look(false);
  const LineSettings line = start(look->io, settings_.COM, BR);
  // What another program, or the start-up frame, may still have coming in must not fall into the
  // first verdict; nor what came before.
  if (!settings_.fixed_pauses) look->io.settle_new_line(settings_.COM);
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
  const auto look = new_look(false);
  check_active(look->io, line, report);
  return confirmed(look->io, line, report);
}

Answered HeadlessRunner::answer(std::string_view name, const std::vector<std::string>& operands,
                                const LineSettings& line) {
  const HeadlessOperation& op = *headless_operation(name);
  Answered answered{AnswerReport(serial_)};
  for (;; ++answered.looks) {
    const auto look = new_look(answered.looks > 1);
    type_operands(name, operands, look->keys);
    op.operation(look->io, line, answered.probe);
    // What the device may still hold of the probe's window comes in before the verdict is taken.
    if (!settings_.fixed_pauses) look->io.delay_for_clear_line(settings_.COM, 0);
    if (answered.verdict().judged() || answered.looks > retries()) return answered;
  }
}

PollEnd HeadlessRunner::poll(const std::vector<std::string>& operands, const LineSettings& line,
                             const std::function<bool(const PollPass&)>& on_pass) {
  PollReport report(serial_, on_pass);
  for (int looks = 1;; ++looks) {
    const auto look = new_look(looks > 1);
    type_operands("poll", operands, look->keys);
    report.begin(look->keys, looks, looks <= retries());
    try {
      polling_data(look->io, line, report);
    } catch (const LookAgain&) {
      continue;
    }
    return report.end();
  }
}

// One more look at `address`, as the sweep looked at it: the frame to it, the sweep's pause, and the
// frame to the next address, whose status words judge it. A look at a verdict that could not be
// judged (`longer`) waits longer first, and gives the node the time of the longest reply more before
// it is judged: a node that turns around late is heard.
Verdict HeadlessRunner::look_at(Platform& io, const LineSettings& line, int address, bool longer) {
  const int pause = check_active_pause(line.BR);
  io.delay_for_clear_line(line.COM, longer ? kLookPause : pause);
  io.send_frame(line.COM, node_frame(address, kCheckActive));
  io.delay_for_reply(line.COM, longer ? pause + longest_reply_ms(line.BR) : pause);
  const std::vector<int> words = io.send_frame(line.COM, node_frame(address + 1, kCheckActive));
  const Micros sent = io.frame_began();
  io.delay_for_clear_line(line.COM, 0);  // whatever the device still holds comes in
  Disturbance d = probe_disturbance(words);
  if (d == Disturbance::none && serial_.held_across(line.COM, sent)) d = Disturbance::held_back;
  return verdict_of(answer_test(status_xor(words)), d);
}

// The sweep's verdicts, each looked at again where it does not stand, up to `retries` further looks
// per address, and (unless the pauses are fixed) each answer confirmed by a look of its own. An
// answer that a look does not confirm is not judged: on a line whose replies come frames late, every
// answer lands on some later address.
ScanVerdicts HeadlessRunner::confirmed(Platform& io, const LineSettings& line, const ScanReport& swept) {
  const bool confirm = !settings_.fixed_pauses;
  ScanVerdicts scan;
  for (int a = 1; a <= 254; ++a) {
    Verdict v = swept.swept(a);
    const bool confirming = v.answered && confirm;
    bool settled = !confirming && v.judged();  // a fail that stands needs no further look
    int looks = 1;
    // An answer is always looked at once more; further looks only at what could not be judged.
    while (!settled && looks <= retries() + (confirming ? 1 : 0)) {
      const Verdict look = look_at(io, line, a, !v.judged());
      ++looks;
      v = look;
      if (!look.judged()) continue;  // disturbed again: another look, if one is left
      if (confirming && !look.answered) v.not_judged = kUnconfirmed;
      settled = true;
    }
    v.looks = looks;
    scan.by_address[a] = v;
  }
  return scan;
}

}  // namespace okavin
