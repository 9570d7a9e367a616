/*
 * Answers questions about the command line from the operation table: which commands exist, their
 * usage and help, the words for shell completion, and whether the operands given fit. The serve
 * and help commands are added by hand beside the table's rows, so a change to either has to be
 * followed through several functions here. Checking returns a problem as text, or nothing when the
 * command can run.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <functional>

#include "operations/operation_table.hpp"

namespace okavin {
namespace {

// The command that is no operation of the console's.
constexpr const char* kServeSummary = "The bus as a service: one master on the line, an HTTP API, metrics";
constexpr const char* kServeAbout =
    "The bus as a service: owns the line as its only master and runs Check active, Polling data\n"
    "and the one-node operations that clients ask for over HTTP (a page for a browser at /, JSON\n"
    "under /api/v1, server-sent events, Prometheus metrics at /metrics), in turn, until SIGTERM or\n"
    "SIGINT.\n";

// The pseudo-command that shows the help, listed with the commands.
constexpr const char* kHelpCommand = "help";

}  // namespace

// Has no case of its own for help, which the listings below add separately.
bool is_command(std::string_view name) { return name == kServeCommand || find_operation(name); }

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& op : operation_table()) names.emplace_back(op.name);
  names.emplace_back(kServeCommand);
  return names;
}

std::string command_syntax(std::string_view name) {
  // Handled before the table lookup, which would otherwise decide the result; an unknown name
  // gives an empty string.
  if (name == kHelpCommand || name == kServeCommand) return std::string(name) + (name == kHelpCommand ? " [COMMAND]" : "");
  const OperationSpec* op = find_operation(name);
  if (!op) return "";
  return std::string(op->name) + (op->operands.empty() ? "" : " " + operand_usage(*op));
}

std::string command_about(std::string_view name) {
  if (name == kServeCommand) return kServeAbout;
  const OperationSpec* op = find_operation(name);
  return op ? op->about : "";
}

std::string commands_help() {
  constexpr std::size_t kColumn = 25;
  std::string text =
      "Commands (none: the interactive console). Each runs the console's own operation, with no\n"
      "terminal; ADDR and the settings are hexadecimal, as at the console's prompts:\n";
  auto entry = [&](const std::string& syntax, const std::string& summary) {
    std::string line = "  " + syntax;
    // Pads to column 25 but leaves at least one space after a long syntax: "  help [COMMAND]" is
    // 16 characters and grows to 25, while one of 30 becomes 31.
    line.resize(std::max(kColumn, line.size() + 1), ' ');
    // One output line per line of the summary, with later ones indented to the column. A missing
    // newline is clamped to the summary's end, and the step past it ends the loop. An empty
    // summary would leave its command out of the help.
    for (std::size_t at = 0; at < summary.size();) {
      const std::size_t end = std::min(summary.find('\n', at), summary.size());
      text += line + summary.substr(at, end - at) + "\n";
      line.assign(kColumn, ' ');
      at = end + 1;
    }
  };
  for (const auto& op : operation_table()) entry(command_syntax(op.name), op.summary);
  entry(kServeCommand, kServeSummary);
  entry(command_syntax(kHelpCommand), "this help, or the command's own");
  return text;
}

// Builds one record per line: "command", a name and its options, or "operand", a name, a position
// and its words. The callback is asked about each name in command_names, but not about help, which
// is listed without options.
std::string command_completion_lines(const std::function<std::vector<std::string>(const std::string&)>& options_of) {
  std::string out;
  auto command = [&](const std::string& name) {
    out += "command " + name;
    for (const std::string& option : options_of(name)) out += " " + option;
    out += "\n";
  };
  for (const auto& name : command_names()) command(name);
  out += std::string("command ") + kHelpCommand + "\n";
  for (const auto& op : operation_table()) {
    for (std::size_t i = 0; i < op.operands.size(); ++i) {
      const auto words = operand_words(op.operands[i]);
      // An operand with no fixed words gets no record; positions count from 1 and keep their
      // number, so a gap is possible.
      if (words.empty()) continue;
      out += std::string("operand ") + op.name + " " + std::to_string(i + 1);
      for (const auto& w : words) out += " " + w;
      out += "\n";
    }
  }
  // Here @commands is written literally, in place of a list of names.
  out += std::string("operand ") + kHelpCommand + " 1 @commands\n";
  return out;
}

std::optional<std::string> check_command(Options& options) {
  if (options.command == kServeCommand) {
    if (!options.operands.empty()) return "serve takes no operands (usage: okavin serve)";
    return std::nullopt;
  }
  const OperationSpec* op = find_operation(options.command);
  if (!op) return "unknown command " + options.command;
  auto& ops = options.operands;
  // The count is settled before take_operands sees the values, so a wrong number of operands is
  // reported with the usage rather than as a bad value.
  if (ops.size() != op->operands.size()) {
    const std::string usage = operand_usage(*op);
    return options.command + " takes " + (usage.empty() ? std::string("no operands") : usage) +
           " (usage: okavin " + command_syntax(op->name) + ")";
  }
  if (auto problem = take_operands(*op, ops)) return problem;
  // Only a CSV log on standard output clashes with JSON; one written elsewhere may accompany it.
  if (options.json && options.csv == "-") return "--json and --csv - would share standard output";
  return std::nullopt;
}

std::optional<int> command_address(const Options& options) {
  const OperationSpec* op = find_operation(options.command);
  // Both the table's operand list and the operands given are tested for emptiness before their
  // first elements are read, so this may be called for serve, an unknown command or one with its
  // operands left out.
  if (!op || op->operands.empty() || op->operands[0].holds != Holds::address || options.operands.empty())
    return std::nullopt;
  return node_address(options.operands[0]);
}

}  // namespace okavin
