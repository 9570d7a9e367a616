#pragma once
// Runs the console's own node operations for the service, the way the commands run them: on a screen
// nobody sees, with the operands typed as keys at the operation's prompts, and what the operation
// found collected through its Report. Every run gets a Platform, a Screen and keys of its own over
// the one serial service that owns the line.
//
// The pieces marked "as the commands" below do what the commands' runner does and are kept apart so
// that the two become one piece.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console/platform.hpp"
#include "console/scripted_keys.hpp"
#include "link/clock.hpp"
#include "link/line_settings.hpp"
#include "link/serial_service.hpp"
#include "operations/report.hpp"
#include "service/results.hpp"

namespace okavin::service {

// Thrown from an operation's wait when the device has gone away: the operation ends between two
// serial calls, as a stop ends it.
struct LineLost {};

using Operation = void (*)(Platform&, const LineSettings&, Report&);

// The one-node operations by command name (relay, preset, divider, reset, setup); null for others.
Operation one_node_operation(const std::string& command);

// As the commands: the keys an operator types at the operation's prompts for these operands.
void type_operands(const std::string& command, const std::vector<std::string>& operands,
                   ScriptedKeys& keys);

// As the commands: Check active's verdicts by address from the steps it reports.
class ScanReport final : public Report {
 public:
  void step(int ndx, bool passed, std::span<const int> words, ProbeSent sent) override;
  ScanResult result() const;

 private:
  std::array<bool, 256> present_{};
  std::array<Disturbance, 256> disturbed_{};
};

// As the commands: the probe of a one-node operation, its answer test and whether it stands.
class AnswerReport final : public Report {
 public:
  void probed(int address, std::span<const int> words, ProbeSent sent) override;
  bool answered = false;
  Disturbance why = Disturbance::irregular;  // no probe heard yet
};

class OperationRunner {
 public:
  // `watch` runs whenever an operation is about to wait; it throws LineLost when the line is gone.
  OperationRunner(SerialService& serial, Clock& clock, std::function<void()> watch)
      : serial_(serial), clock_(clock), watch_(std::move(watch)) {}

  // Runs `operation` with `typed` as the keys at its prompts, reporting to `report`. Throws LineLost,
  // ProgramExit (a stop) or ScriptEnded (the prompts did not take the operands).
  void run(Operation operation, const LineSettings& line, const std::string& typed, Report& report);
  // The one-node operation with up to `retries` more looks while its verdict is not judged.
  Answer answer(const std::string& command, const std::vector<std::string>& operands,
                const LineSettings& line, int retries);
  ScanResult scan(const LineSettings& line);

 private:
  SerialService& serial_;
  Clock& clock_;
  std::function<void()> watch_;
};

}  // namespace okavin::service
