#pragma once
// What a command tells of its results: lines for people, one JSON object per result (--json), or
// CSV rows (poll --csv), each flushed as it is made; and on standard error, the verdicts that do not
// stand. A result that cannot be written ends the command; one that nobody reads any more (a closed
// pipe) ends it quietly.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/csv_log.hpp"
#include "app/options.hpp"
#include "operations/runner.hpp"
#include "operations/verdicts.hpp"

namespace okavin {

// Where a command's results and signs of life go.
struct CommandOutput {
  std::FILE* out = stdout;        // results: lines or JSON objects, one flushed at a time
  std::FILE* err = stderr;        // failures
  std::FILE* progress = nullptr;  // scan's progress line (a terminal's stderr), or none
  CsvLog* csv = nullptr;          // poll --csv
  std::string failure;            // the first result that could not be written (a full disk)
  bool reader_gone = false;       // ... because nobody reads the pipe any more: nothing to tell
};

// Check active's verdicts: the JSON object, or the line of present addresses and one line per
// reason why some could not be judged. A scan that a stop cut short after the address `cut_after`
// tells what it had found, and says so.
void tell_scan(const Options& options, CommandOutput& output, const ScanVerdicts& scan,
               std::optional<int> cut_after = std::nullopt);
// A poll that a stop cut short after `passes` told passes: a line, or an object, that says so (with
// --csv, on standard error, so that the rows stay rows).
void tell_poll_cut_short(const Options& options, CommandOutput& output, long passes);
// One refresh pass of poll as it ends: a JSON object, a CSV row, or a line (after the sweep's
// verdicts that do not stand, on the first).
void tell_pass(const Options& options, CommandOutput& output, const PollPass& pass);
// A one-node command's verdict on `address`: the JSON object or a line.
void tell_answer(const Options& options, CommandOutput& output, int address, const Verdict& verdict);
// The verdicts of `command` that do not stand, on standard error, one line per reason.
void tell_not_judged(CommandOutput& output, const std::string& command,
                     const std::map<std::string, std::vector<int>>& groups);

// The result that could not be written, on standard error, unless nobody reads the results any more.
void tell_failure(CommandOutput& output);
// The status of a command whose results could not all be written is that of a failed output.
int written(CommandOutput& output, int status);

}  // namespace okavin
