/*
 * Holds the table of commands and answers from it what they are called, how they are used and
 * whether their operands are acceptable. Names, syntax, help texts and completion words are built
 * by walking or searching kCommands, so a new row shows up in all of them. check_command must run
 * before the operands are used: it checks their count first, then their form, and rewrites relay's
 * status in place. command_address then reads the node address from the first operand. The help
 * pseudo-command has no row and is added by hand where it is listed.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <cctype>

#include "operations/runner.hpp"

namespace okavin {
namespace {

struct CommandSpec {
  const char* name;
  const char* operands;  // as the usage names them
  // Must equal the number of words in `operands`: check_command compares the operand count with it
  // and then indexes the operands by position.
  size_t count;
  // A newline starts a further line, which commands_help indents to the summary column.
  const char* summary;  // its lines in the list of commands
  const char* about;    // what its own help says of it
};

// The order of the rows is the order of the help, of command_names and of the completion lines.
constexpr CommandSpec kCommands[] = {
    {"scan", "", 0, "Check active: the addresses that answer",
     "Check active: sweeps the addresses 1 to ff and lists those that answer. On a terminal,\n"
     "standard error shows where the sweep is, how long it has run and has still to run.\n"},
    {"poll", "ADDR", 1, "Polling data: the sweep of ADDR to ADDR+10, then refresh passes",
     "Polling data: probes ADDR to ADDR+10 once (the sweep), then reads the nine nodes from ADDR\n"
     "pass by pass: one line, JSON object or CSV row per refresh pass.\n"},
    {"preset", "ADDR VALUE", 2, "Preset: VALUE is six characters, sent as typed",
     "Preset: sends node ADDR the six printable characters of VALUE as typed, then whether the\n"
     "node answered.\n"},
    {"divider", "ADDR VALUE", 2, "Set divider: likewise",
     "Set divider: sends node ADDR the six printable characters of VALUE as typed, then whether\n"
     "the node answered.\n"},
    {"reset", "ADDR", 1, "Reset node", "Reset node: resets node ADDR, then whether the node answered.\n"},
    {"setup", "ADDR C L D P R", 6,
     "Setup: count, loop, de-bounce, power-on (each 0 or 1), control delay\n"
     "R from 0 to 9",
     "Setup: sends node ADDR its settings: count C, loop L, de-bounce D and power-on P, each 0 or 1,\n"
     "and the control delay R from 0 to 9; then whether the node answered.\n"},
    {"relay", "ADDR on|off", 2, "Set relay (on, off in any case, or 1, 0)",
     "Set relay: switches the relay of node ADDR on or off (on, off in any case, or 1, 0), then\n"
     "whether the node answered.\n"},
    {kServeCommand, "", 0, "The bus as a service: one master on the line, an HTTP API, metrics",
     "The bus as a service: owns the line as its only master and runs Check active, Polling data\n"
     "and the one-node operations that clients ask for over HTTP (a page for a browser at /, JSON\n"
     "under /api/v1, server-sent events, Prometheus metrics at /metrics), in turn, until SIGTERM or\n"
     "SIGINT.\n"},
};

// The pseudo-command that shows the help, listed with the commands.
constexpr const char* kHelpCommand = "help";

// Gives nullptr for an unknown name, and for "help" too, which is why command_syntax tests for
// that one first. The pointer leads into the static table and stays valid.
const CommandSpec* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// "on" or "off" for what relay takes as its status: on and off in any case, or 1 and 0 as the
// console's prompt takes them.
std::optional<std::string> relay_status(std::string word) {
  // tolower is undefined for negative values other than EOF, which a plain char above 7f can be,
  // hence the cast to unsigned char.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "on" || word == "1") return "on";
  if (word == "off" || word == "0") return "off";
  return std::nullopt;
}

}  // namespace

bool is_command(std::string_view name) { return find(name) != nullptr; }

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : kCommands) names.emplace_back(c.name);
  return names;
}

std::string command_syntax(std::string_view name) {
  if (name == kHelpCommand) return "help [COMMAND]";
  const CommandSpec* spec = find(name);
  if (!spec) return "";
  // A command without operands gets no trailing space: "scan", but "poll ADDR".
  return std::string(spec->name) + (spec->count ? std::string(" ") + spec->operands : "");
}

std::string command_about(std::string_view name) {
  const CommandSpec* spec = find(name);
  return spec ? spec->about : "";
}

std::string commands_help() {
  constexpr std::size_t kColumn = 25;
  std::string text =
      "Commands (none: the interactive console). Each runs the console's own operation, with no\n"
      "terminal; ADDR and the settings are hexadecimal, as at the console's prompts:\n";
  auto entry = [&](const std::string& syntax, const std::string& summary) {
    std::string line = "  " + syntax;
    // Pads to column 25, or by one space if the syntax is longer. "  setup ADDR C L D P R" has 22
    // characters and gets three spaces.
    line.resize(std::max(kColumn, line.size() + 1), ' ');
    for (std::size_t at = 0; at < summary.size();) {
      // Without a further newline find gives npos, which min turns into the end of the text; `at`
      // then steps past the size and the loop ends.
      const std::size_t end = std::min(summary.find('\n', at), summary.size());
      text += line + summary.substr(at, end - at) + "\n";
      // From the second line on, the syntax is replaced by blanks, so "R from 0 to 9" of setup
      // stands under the start of its summary.
      line.assign(kColumn, ' ');
      at = end + 1;
    }
  };
  for (const auto& c : kCommands) entry(command_syntax(c.name), c.summary);
  entry(command_syntax(kHelpCommand), "this help, or the command's own");
  return text;
}

std::string command_completion_lines() {
  std::string out;
  for (const auto& c : kCommands) out += std::string("command ") + c.name + "\n";
  out += std::string("command ") + kHelpCommand + "\n";
  // Positions count from 1 after the command name, so 2 is relay's status. The words must stay
  // among those relay_status takes.
  out += "operand relay 2 on off\n";
  out += std::string("operand ") + kHelpCommand + " 1 @commands\n";
  return out;
}

std::optional<std::string> check_command(Options& options) {
  const CommandSpec* spec = find(options.command);
  if (!spec) return "unknown command " + options.command;
  const std::string name = spec->name;
  auto& ops = options.operands;
  // This comes before every check that reads ops[0] to ops[5]; without it, a missing operand would
  // be read past the end of the vector.
  if (ops.size() != spec->count) {
    std::string usage = "usage: okavin " + name;
    if (spec->count) usage += std::string(" ") + spec->operands;
    return name + " takes " + (spec->count ? spec->operands : std::string("no operands")) + " (" +
           usage + ")";
  }
  if (spec->count > 0 && name != "scan" && !prompt_number(ops[0]))
    return "ADDR must be a hexadecimal number, as at the console's prompt: " + ops[0];
  if ((name == "preset" || name == "divider") && !six_characters(ops[1]))
    return "VALUE must be exactly six printable characters: " + ops[1];
  if (name == "relay") {
    const auto status = relay_status(ops[1]);
    if (!status) return "relay takes on or off (or 1 or 0), not " + ops[1];
    // The caller's options are changed here, so whatever spelling was given, "ON" or "1", later
    // code sees just "on" or "off".
    ops[1] = *status;
  }
  if (name == "setup") {
    // The console's prompts take any number; a command takes only what the settings mean.
    static const char* const kSwitches[] = {"C", "L", "D", "P"};
    // Operand 0 is ADDR, so the switches are operands 1 to 4 and their names sit one index lower:
    // ops[3] is D, kSwitches[2].
    for (size_t i = 1; i <= 4; ++i) {
      const auto value = prompt_number(ops[i]);
      if (!value || (*value != 0 && *value != 1))
        return std::string(kSwitches[i - 1]) + " must be 0 or 1: " + ops[i];
    }
    // Both ends of the range are accepted; text that is no number fails the same test as a value
    // outside it.
    const auto R = prompt_number(ops[5]);
    if (!R || *R < 0 || *R > 9) return "R must be a control delay from 0 to 9: " + ops[5];
  }
  // Only "-" clashes with --json; with any other --csv value the two go together, and tell_pass
  // then writes both for each pass.
  if (options.json && options.csv == "-") return "--json and --csv - would share standard output";
  return std::nullopt;
}

std::optional<int> command_address(const Options& options) {
  // The test for no operands also protects the read of operands[0] below. scan and serve are named
  // as well, so they give none even if stray operands are present.
  if (options.operands.empty() || options.command == "scan" || options.command == kServeCommand)
    return std::nullopt;
  return node_address(options.operands[0]);
}

}  // namespace okavin
