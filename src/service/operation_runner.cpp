#include "service/operation_runner.hpp"

#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "operations/operations.hpp"

namespace okavin::service {

Operation one_node_operation(const std::string& command) {
  if (command == "relay") return set_relay;
  if (command == "preset") return preset;
  if (command == "divider") return set_divider;
  if (command == "reset") return reset_node;
  if (command == "setup") return setup;
  return nullptr;
}

void type_operands(const std::string& command, const std::vector<std::string>& ops, ScriptedKeys& keys) {
  if (command == "preset" || command == "divider") {
    keys.type(ops[0] + "\r").type(ops[1]);  // six keys, no Enter: the field takes exactly six
  } else if (command == "relay") {
    keys.type(ops[0] + "\r").type(ops[1] == "on" ? "1\r" : "0\r");
  } else {
    for (const auto& op : ops) keys.type(op + "\r");
  }
}

// The status words of each frame judge the frame before it: address 1 (sent twice) is judged twice,
// every address up to fe once, ff never. An address is present when one of its verdicts is a pass
// that stands, and not judged when none is and one of them did not stand.
void ScanReport::step(int ndx, bool passed, std::span<const int> words, ProbeSent) {
  const int address = ndx == 1 ? 1 : ndx - 1;
  const Disturbance d = probe_disturbance(words);
  if (d == Disturbance::none && passed) present_[address] = true;
  if (d != Disturbance::none && disturbed_[address] == Disturbance::none) disturbed_[address] = d;
}

ScanResult ScanReport::result() const {
  ScanResult r;
  r.time = std::chrono::system_clock::now();
  for (int a = 1; a <= 254; ++a) {
    if (present_[a]) r.present.push_back(a);
    else if (disturbed_[a] != Disturbance::none) r.not_judged.push_back({a, disturbed_[a]});
  }
  return r;
}

void AnswerReport::probed(int, std::span<const int> words, ProbeSent) {
  answered = answer_test(status_xor(words));
  why = probe_disturbance(words);
}

void OperationRunner::run(Operation operation, const LineSettings& line, const std::string& typed,
                          Report& report) {
  Screen screen;
  ScriptedKeys keys(clock_);
  keys.type(typed);
  Keyboard keyboard(keys);
  Platform io(screen, keyboard, serial_, clock_, watch_);
  operation(io, line, report);
}

Answer OperationRunner::answer(const std::string& command, const std::vector<std::string>& operands,
                               const LineSettings& line, int retries) {
  Answer a;
  a.command = command;
  a.operands = operands;
  a.address = static_cast<int>(std::stol(operands[0], nullptr, 16)) & 0xFF;
  Screen screen;
  for (a.looks = 1;; ++a.looks) {
    ScriptedKeys keys(clock_);
    type_operands(command, operands, keys);
    Keyboard keyboard(keys);
    Platform io(screen, keyboard, serial_, clock_, watch_);
    AnswerReport report;
    // Another look comes after a longer pause, so that whatever disturbed the last one is over.
    if (a.looks > 1) io.delay(100 * a.looks);
    one_node_operation(command)(io, line, report);
    a.answered = report.answered;
    a.why = report.why;
    if (a.why == Disturbance::none || a.looks > retries) break;
  }
  return a;
}

ScanResult OperationRunner::scan(const LineSettings& line) {
  ScanReport report;
  run(check_active, line, "", report);
  return report.result();
}

}  // namespace okavin::service
