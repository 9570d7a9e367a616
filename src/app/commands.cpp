#include "app/commands.hpp"

#include <optional>
#include <string>

#include "app/program.hpp"
#include "app/progress_line.hpp"
#include "base/stop.hpp"
#include "console/scripted_keys.hpp"
#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/runner.hpp"
#include "protocol/hex.hpp"

namespace okavin {
namespace {

int exit_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered: return kExitDone;
    case Outcome::no_answer: return kExitNoAnswer;
    case Outcome::not_judged: return kExitNotJudged;
  }
  return kExitNotJudged;
}

}  // namespace

int run_command(const Options& options, SerialLine& serial, Clock& clock, CommandOutput& output) {
  const std::string& name = options.command;
  const OperationSpec& op = *find_operation(name);
  const int COM = port_index(options.port);
  if (const std::string failure = serial.open(COM); !failure.empty()) {
    // A signal that cut the open short is the reason, not what the open could not finish.
    if (const auto status = take_stop()) throw ProgramExit{*status};
    std::fprintf(output.err, "okavin: %s\n", failure.c_str());
    return kExitDeviceFault;
  }

  // A line whose echo is not what the options say gives verdicts not worth waiting for: the command
  // stops at the operation's next wait.
  std::string line_fault;
  auto watch_line = [&] {
    if (!line_fault.empty()) return;
    line_fault = serial.line_fault(COM);
    if (!line_fault.empty()) request_stop(kExitDeviceFault);
  };
  const HeadlessRunner* running = nullptr;
  ProgressLine progress(op.finds == Finds::verdicts ? output.progress : nullptr, clock,
                        [&] { return running ? running->scan_steps() : 0; });
  // The progress line is drawn while the operation waits anyway, never between a frame's sends.
  HeadlessRunner runner(serial, clock, {COM, options.retries, options.device.ports.fixed_pauses}, [&] {
    progress.draw();
    watch_line();
  });
  running = &runner;
  auto tell_line_fault = [&] { std::fprintf(output.err, "okavin: %s: %s\n", name.c_str(), line_fault.c_str()); };

  ScanVerdicts scan;
  PollEnd polled;
  long passes_told = 0;
  // A signal (Ctrl+C, SIGTERM, SIGHUP) that cut a scan or a poll short: what it found so far is
  // told, marked as such, and the command still ends with the signal's status.
  auto tell_cut_short = [&](int status, const ScanVerdicts& found) {
    if (!ended_by_signal(status) || !output.failure.empty() || !line_fault.empty()) return;
    if (op.finds == Finds::verdicts) tell_scan(options, output, found, runner.scan_reached());
    if (op.finds == Finds::readings) tell_poll_cut_short(options, output, passes_told);
    take_stop();  // raised by a write that failed on the way out: the signal's status stays
  };
  std::optional<Answered> answered;
  try {
    const LineSettings line = runner.begin(start_line, baud_choice(options.baud));
    switch (op.finds) {
      case Finds::verdicts:
        scan = runner.scan(line);
        break;
      case Finds::readings:
        // Each pass is told as it ends; an Enter after the last ends the refresh, as at the console.
        polled = runner.poll(options.operands, line, [&](const PollPass& pass) {
          tell_pass(options, output, pass);
          passes_told = pass.number;
          return pass.number < options.passes;
        });
        break;
      case Finds::answer:
        answered.emplace(runner.answer(name, options.operands, line));
        break;
    }
  } catch (const ProgramExit& stop) {
    progress.clear();  // stopped: the status of the stop, and no line left half drawn
    tell_cut_short(stop.status, runner.scan_so_far());
    tell_failure(output);
    if (!line_fault.empty()) tell_line_fault();
    throw;
  } catch (const ScriptEnded&) {
    // The operands were checked as the prompts take them; a prompt that still wants more is a fault
    // of this program, reported before anything but the start-up frame went out.
    std::fprintf(output.err, "okavin: %s: the operation's prompt did not take the operands\n", name.c_str());
    return kUsageError;
  }
  progress.clear();
  // The last frames' echoes, awaited or not, have their say before the verdicts are given.
  serial.settle(COM, true);
  if (const auto status = take_stop()) {  // a signal while it waited
    tell_cut_short(*status, scan);
    throw ProgramExit{*status};
  }
  if (line_fault.empty()) line_fault = serial.line_fault(COM);

  if (serial.lost(COM)) {
    std::fprintf(output.err, "okavin: %s: the device went away during the command\n", name.c_str());
    return kExitDeviceFault;
  }
  if (!line_fault.empty()) {
    tell_line_fault();
    return kExitDeviceFault;
  }
  if (!output.failure.empty()) {
    tell_failure(output);
    return kExitDeviceFault;
  }

  // Verdicts that do not stand are named on standard error too, and the status says so, since
  // neither a pass nor a fail of theirs can be vouched for.
  switch (op.finds) {
    case Finds::verdicts: {
      tell_scan(options, output, scan);
      tell_not_judged(output, name, by_reason(scan.all()));
      return written(output, exit_status(outcome_of(scan.all())));
    }
    case Finds::readings: {  // each pass was told as it ended
      const auto groups = by_reason(polled.not_judged);
      tell_not_judged(output, name, groups);
      return exit_status(!groups.empty()        ? Outcome::not_judged
                         : polled.answered_any ? Outcome::answered
                                               : Outcome::no_answer);
    }
    case Finds::answer:
      break;
  }
  const int address = *node_address(options.operands[0]);
  const Verdict verdict = answered->verdict();
  tell_answer(options, output, address, verdict);
  if (!verdict.judged())
    std::fprintf(output.err, "okavin: %s %s: the answer could not be judged: %s\n", name.c_str(),
                 hex2(address).c_str(), verdict.why());
  return written(output, exit_status(outcome_of({{address, verdict}})));
}

}  // namespace okavin
