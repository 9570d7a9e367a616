/*
 * Turns the results of scans, polls and one-node commands into text lines, JSON objects or CSV
 * rows. Text and JSON go through emit, which flushes after each line; a failed write there or in
 * the CSV log is recorded in CommandOutput by fail_output, which also requests a stop. Called once
 * the results are out, written turns a recorded failure into the exit status and takes that stop
 * back.
 */
#include "app/command_output.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/commands.hpp"
#include "base/stop.hpp"
#include "operations/verdicts_json.hpp"
#include "protocol/hex.hpp"

namespace okavin {
namespace {

// A result that cannot be written (the reader of a pipe has gone, a full disk) ends the command at
// its next serial call: passes nobody can read are not worth the line's time.
void fail_output(CommandOutput& output, const std::string& why, bool reader_gone) {
  // Only the first failure is kept, with its own reader_gone: writes that fail while the command
  // winds down must not replace the cause.
  if (output.failure.empty()) {
    output.failure = why;
    output.reader_gone = reader_gone;
  }
  request_stop(kExitDeviceFault);
}

void emit(CommandOutput& output, const std::string& line) {
  std::fputs(line.c_str(), output.out);
  std::fputc('\n', output.out);
  if (std::fflush(output.out) != 0 || std::ferror(output.out)) {
    // Saved before the message is built, because allocating the string or calling strerror may
    // change errno, and EPIPE is tested afterwards.
    const int error = errno;
    fail_output(output, std::string("cannot write the results: ") + std::strerror(error), error == EPIPE);
  }
}

// One line of JSON, ASCII only.
void emit(CommandOutput& output, const Json& object) { emit(output, object.dump(-1, ' ', true)); }

void tell_groups(CommandOutput& output, const std::map<std::string, std::vector<int>>& groups) {
  for (const auto& [why, addresses] : groups) emit(output, "not judged: " + hex_list(addresses) + " (" + why + ")");
}

}  // namespace

void tell_scan(const Options& options, CommandOutput& output, const ScanVerdicts& scan, std::optional<int> cut_after) {
  if (options.json) {
    emit(output, scan_json(scan, cut_after));
    return;
  }
  std::string list;
  for (int a : scan.present()) list += " " + hex2(a);
  emit(output, "present:" + (list.empty() ? std::string(" none") : list));
  tell_groups(output, by_reason(scan.all()));
  // Address ff gets this line in every text scan, whatever the verdicts hold.
  emit(output, std::string("not judged: ff (") + describe(Reason::no_probe) + ")");
  if (cut_after) emit(output, "scan cut short after address " + hex2(*cut_after));
}

void tell_poll_cut_short(const Options& options, CommandOutput& output, long passes) {
  const std::string told = std::to_string(passes) + (passes == 1 ? " pass" : " passes");
  // CSV is tested before JSON, so with both in use the notice goes to standard error and no
  // closing object is written.
  if (output.csv)
    std::fprintf(output.err, "okavin: poll cut short after %s\n", told.c_str());
  else if (options.json)
    emit(output, Json{{"command", "poll"}, {"complete", false}, {"passes", passes}});
  else
    emit(output, "poll cut short after " + told);
}

void tell_pass(const Options& options, CommandOutput& output, const PollPass& pass) {
  if (pass.number == 1 && !options.json && !output.csv) tell_groups(output, by_reason(pass.not_judged));
  const auto now = std::chrono::system_clock::now();
  // CSV and JSON do not exclude each other: a pass may give both a row and an object, stamped with
  // the same `now`. The text line appears only when neither is in use.
  if (output.csv) {
    output.csv->row(pass.start, csv_fields(pass.nodes), now);
    // The log keeps its own failure state, so it is checked after each row and passed on to stop
    // the poll as a failed emit would.
    if (!output.csv->failure().empty())
      fail_output(output, output.csv->failure(), output.csv->reader_gone());
  }
  if (options.json) {
    Json nodes = Json::array();
    for (const NodeReading& n : pass.nodes) nodes.push_back(node_json(n));
    emit(output, Json{{"command", "poll"}, {"pass", pass.number}, {"time", iso_local_time(now)},
                      {"looks", pass.looks}, {"nodes", nodes}});
  } else if (!output.csv) {
    std::string line = "pass " + std::to_string(pass.number) + ":";
    for (const auto& n : pass.nodes) {
      const std::string field = csv_field(n);
      // An empty field becomes a dash, so the address still shows in the line, ending in "=-".
      line += " " + hex2(n.address) + "=" + (field.empty() ? "-" : field);
    }
    emit(output, line);
  }
}

void tell_answer(const Options& options, CommandOutput& output, int address, const Verdict& verdict) {
  const std::string& name = options.command;
  if (options.json) {
    emit(output, answer_json(name, address, options.operands, verdict));
    return;
  }
  // The answer counts only once the verdict is judged, so that test comes first. The number of
  // looks is added above one: three looks and an answer end the line with "answered (3 looks)".
  emit(output, name + " " + hex2(address) + ": " +
                   (!verdict.judged()  ? "not judged (" + std::string(verdict.why()) + ")"
                    : verdict.answered ? std::string("answered")
                                       : std::string("no answer (Not connect)")) +
                   (verdict.looks > 1 ? " (" + std::to_string(verdict.looks) + " looks)" : ""));
}

void tell_not_judged(CommandOutput& output, const std::string& command,
                     const std::map<std::string, std::vector<int>>& groups) {
  // Written directly rather than through emit, so trouble on standard error neither counts as a
  // lost result nor stops the command.
  for (const auto& [why, addresses] : groups)
    std::fprintf(output.err, "okavin: %s: not judged: %s (%s)\n", command.c_str(), hex_list(addresses).c_str(),
                 why.c_str());
}

void tell_failure(CommandOutput& output) {
  if (!output.failure.empty() && !output.reader_gone) std::fprintf(output.err, "okavin: %s\n", output.failure.c_str());
}

int written(CommandOutput& output, int status) {
  // With no failure recorded the caller's status passes through unchanged; otherwise it is
  // replaced, even when the reader has gone and tell_failure prints nothing.
  if (output.failure.empty()) return status;
  take_stop();  // raised by the failed write; nothing is left to stop
  tell_failure(output);
  return kExitDeviceFault;
}

}  // namespace okavin
