#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "app/sweep_judgement.hpp"
#include "console/keyboard.hpp"
#include "console/line_input.hpp"
#include "console/platform.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/frame.hpp"
#include "link/line_settings.hpp"
#include "link/stop.hpp"
#include "link/uart.hpp"
#include "operations/operations.hpp"

namespace okavin {
namespace {

using Operation = void (*)(Platform&, const LineSettings&, Report&);

// What an operation finds: the sweep's verdicts, readings pass by pass, or one node's answer.
// The service runs operations of its own choosing and is started apart (app/serve_main.hpp).
enum class Finds { verdicts, readings, answer, service };

struct CommandSpec {
  const char* name;
  const char* operands;  // as the usage names them
  size_t count;
  Operation operation;
  Finds finds;
  const char* summary;  // its lines in the list of commands
  const char* about;    // what its own help says of it
};

constexpr CommandSpec kCommands[] = {
    {"scan", "", 0, check_active, Finds::verdicts, "Check active: the addresses that answer",
     "Check active: sweeps the addresses 1 to ff and lists those that answer. On a terminal,\n"
     "standard error shows where the sweep is, how long it has run and has still to run.\n"},
    {"poll", "ADDR", 1, polling_data, Finds::readings,
     "Polling data: the sweep of ADDR to ADDR+10, then refresh passes",
     "Polling data: probes ADDR to ADDR+10 once (the sweep), then reads the nine nodes from ADDR\n"
     "pass by pass: one line, JSON object or CSV row per refresh pass.\n"},
    {"preset", "ADDR VALUE", 2, preset, Finds::answer, "Preset: VALUE is six characters, sent as typed",
     "Preset: sends node ADDR the six printable characters of VALUE as typed, then whether the\n"
     "node answered.\n"},
    {"divider", "ADDR VALUE", 2, set_divider, Finds::answer, "Set divider: likewise",
     "Set divider: sends node ADDR the six printable characters of VALUE as typed, then whether\n"
     "the node answered.\n"},
    {"reset", "ADDR", 1, reset_node, Finds::answer, "Reset node",
     "Reset node: resets node ADDR, then whether the node answered.\n"},
    {"setup", "ADDR C L D P R", 6, setup, Finds::answer,
     "Setup: count, loop, de-bounce, power-on (each 0 or 1), control delay\n"
     "R from 0 to 9",
     "Setup: sends node ADDR its settings: count C, loop L, de-bounce D and power-on P, each 0 or 1,\n"
     "and the control delay R from 0 to 9; then whether the node answered.\n"},
    {"relay", "ADDR on|off", 2, set_relay, Finds::answer, "Set relay (on, off in any case, or 1, 0)",
     "Set relay: switches the relay of node ADDR on or off (on, off in any case, or 1, 0), then\n"
     "whether the node answered.\n"},
    {kServeCommand, "", 0, nullptr, Finds::service,
     "The bus as a service: one master on the line, an HTTP API, metrics",
     "The bus as a service: owns the line as its only master and runs Check active, Polling data\n"
     "and the one-node operations that clients ask for over HTTP (JSON under /api/v1, server-sent\n"
     "events, Prometheus metrics at /metrics), in turn, until SIGTERM or SIGINT.\n"},
};

// The pseudo-command that shows the help, listed with the commands.
constexpr const char* kHelpCommand = "help";

const CommandSpec* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// A number as the operation's prompt takes it: hexadecimal, what fits in the field.
std::optional<int> prompt_number(const std::string& text) {
  if (text.size() > static_cast<size_t>(kFieldLength)) return std::nullopt;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  return parse_number(text, 16);
}

bool printable(const std::string& text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The keys an operator types at the operation's prompts for these operands.
void type_operands(const CommandSpec& spec, const std::vector<std::string>& ops, ScriptedKeys& keys) {
  const std::string name = spec.name;
  if (name == "preset" || name == "divider") {
    keys.type(ops[0] + "\r").type(ops[1]);  // six keys, no Enter: the field takes exactly six
  } else if (name == "relay") {
    keys.type(ops[0] + "\r").type(ops[1] == "on" ? "1\r" : "0\r");  // checked: "on" or "off"
  } else {
    for (const auto& op : ops) keys.type(op + "\r");
  }
}

std::string hex2(int address) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", address & 0xFF);
  return buf;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A result that cannot be written (the reader of a pipe has gone, a full disk) ends the command at
// its next serial call: passes nobody can read are not worth the line's time.
void fail_output(CommandOutput& output, const std::string& why) {
  if (output.failure.empty()) output.failure = why;
  request_stop(kExitDeviceFault);
}

void emit(CommandOutput& output, const std::string& line) {
  std::fputs(line.c_str(), output.out);
  std::fputc('\n', output.out);
  if (std::fflush(output.out) != 0 || std::ferror(output.out))
    fail_output(output, std::string("cannot write the results: ") + std::strerror(errno));
}

// Addresses in the short lines: "07 0c", two hexadecimal digits each.
std::string hex_list(const std::vector<int>& addresses) {
  std::string list;
  for (int a : addresses) list += (list.empty() ? "" : " ") + hex2(a);
  return list;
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

// The reason given for an address that answered the sweep but not the look that was to confirm it.
const char* const kUnconfirmed =
    "it answered the sweep but not a second look: replies come later than this rate allows (is the "
    "line at another rate, behind a raw device server?)";

// A verdict as the commands give it: whether the node answered, whether that stands, why not, and
// how many looks it took.
struct Verdict {
  bool answered = false;
  std::string not_judged;  // why it does not stand; empty when it does
  int looks = 1;
  bool judged() const { return not_judged.empty(); }
};

// Check active's verdicts by address. The status words of each frame judge the frame before it, so
// address 1 (sent twice) is judged twice, every address up to fe once, and ff never: no frame follows
// the one sent to it. A verdict stands only when its probe went out on a quiet line: an address
// answered when one of its verdicts is a pass that stands, and is not judged when none is and one of
// them did not stand.
class ScanReport final : public Report {
 public:
  explicit ScanReport(const SerialService& serial) : serial_(serial) {}
  void step(int ndx, bool passed, std::span<const int> words, ProbeSent sent) override {
    steps_[ndx] = {passed, probe_disturbance(words), sent};
    last_ = ndx;
  }
  int steps() const { return last_; }
  // What the sweep made of `address` (1 to 254): asked once everything has come in.
  Verdict swept(int address) const {
    Verdict v;
    Disturbance why = Disturbance::none;
    for (const int ndx : {address == 1 ? 1 : -1, address + 1}) {
      if (ndx < 0) continue;
      const Step& s = steps_[ndx];
      Disturbance d = s.disturbance;
      if (d == Disturbance::none && serial_.held_across(s.sent.port, s.sent.at)) d = Disturbance::held_back;
      if (d == Disturbance::none && s.passed) v.answered = true;
      if (d != Disturbance::none && why == Disturbance::none) why = d;
    }
    if (!v.answered && why != Disturbance::none) v.not_judged = describe(why);
    return v;
  }

 private:
  struct Step {
    bool passed = false;
    Disturbance disturbance = Disturbance::none;
    ProbeSent sent;
  };
  const SerialService& serial_;
  std::array<Step, 257> steps_{};
  int last_ = 0;
};

// The addresses whose verdict does not stand, grouped by why, in ascending order within each reason.
std::map<std::string, std::vector<int>> by_reason(const std::vector<std::pair<int, Verdict>>& verdicts) {
  std::map<std::string, std::vector<int>> groups;
  for (const auto& [address, v] : verdicts)
    if (!v.judged()) groups[v.not_judged].push_back(address);
  return groups;
}

// Polling data's passes: one result per pass, and after the last one an Enter waiting, which is what
// ends the refresh at the console. A sweep that cannot be vouched for ends the operation at once when
// a further look is allowed (LookAgain): as soon as one of its probes shows it, or at the end of the
// first pass, once all that the sweep brought has come in.
class PollReport final : public Report {
 public:
  PollReport(const Options& options, CommandOutput& output, const SerialService& serial)
      : options_(options), output_(output), sweep_(serial) {}

  // A new run of the operation, with the keys it takes and how many looks this is.
  void begin(ScriptedKeys& keys, int look, bool may_look_again) {
    keys_ = &keys;
    look_ = look;
    may_look_again_ = may_look_again;
    sweep_.restart();
  }

  void probed(int address, std::span<const int> words, ProbeSent sent) override {
    sweep_.probed(address, words, sent);
    if (sweep_.swept() <= 9 && may_look_again_ &&
        probe_disturbance(words) != Disturbance::none)
      throw LookAgain{};
  }

  void refreshed(int nd1, const std::array<NodeReading, 9>& given) override {
    if (passes_ == 0 && may_look_again_ && !not_judged().empty()) throw LookAgain{};
    ++passes_;
    const std::array<NodeReading, 9> nodes = sweep_.judged(given);
    if (passes_ == 1) {
      for (const auto& n : nodes) answered_any_ |= n.answered && n.judged();
      if (!options_.json && !output_.csv) {
        for (const auto& [why, addresses] : by_reason(not_judged()))
          emit(output_, "not judged: " + hex_list(addresses) + " (" + why + ")");
      }
    }
    const auto now = std::chrono::system_clock::now();
    if (output_.csv) {
      output_.csv->row(nd1, csv_fields(nodes), now);
      if (!output_.csv->failure().empty()) fail_output(output_, output_.csv->failure());
    }
    if (options_.json) {
      std::string line = "{\"command\":\"poll\",\"pass\":" + std::to_string(passes_) +
                         ",\"time\":" + json_string(iso_local_time(now)) +
                         ",\"looks\":" + std::to_string(look_) + ",\"nodes\":[";
      for (int k = 0; k < 9; ++k) {
        const NodeReading& n = nodes[k];
        const auto reading = n.reading();
        line += std::string(k ? "," : "") + "{\"address\":" + std::to_string(n.address) +
                ",\"answered\":" + (!n.judged() ? "null" : n.answered ? "true" : "false") +
                ",\"judged\":" + (n.judged() ? "true" : "false") +
                ",\"reading\":" + (reading ? json_string(*reading) : "null");
        if (!n.judged()) line += ",\"reason\":" + json_string(describe(n.not_judged));
        else if (!reading) line += ",\"reason\":" + json_string(n.why_no_reading());
        line += "}";
      }
      emit(output_, line + "]}");
    } else if (!output_.csv) {
      std::string line = "pass " + std::to_string(passes_) + ":";
      for (const auto& n : nodes) {
        const std::string field = csv_field(n);
        line += " " + hex2(n.address) + "=" + (field.empty() ? "-" : field);
      }
      emit(output_, line);
    }
    if (passes_ == options_.passes) keys_->key(kEnter);
  }
  long passes() const { return passes_; }
  bool answered_any() const { return answered_any_; }
  // The nine shown nodes whose sweep verdict does not stand, with why.
  std::vector<std::pair<int, Verdict>> not_judged() const {
    std::vector<std::pair<int, Verdict>> out;
    for (std::size_t k = 0; k < 9 && k < sweep_.swept(); ++k)
      if (const Disturbance d = sweep_.not_judged(k); d != Disturbance::none)
        out.push_back({sweep_.address(k), Verdict{false, describe(d), look_}});
    return out;
  }

 private:
  const Options& options_;
  CommandOutput& output_;
  SweepJudgement sweep_;
  ScriptedKeys* keys_ = nullptr;
  int look_ = 1;
  bool may_look_again_ = false;
  long passes_ = 0;
  bool answered_any_ = false;
};

// A one-node operation's probe: its answer test, and whether that can be believed, asked once all
// that came has come in.
class AnswerReport final : public Report {
 public:
  explicit AnswerReport(const SerialService& serial) : serial_(serial) {}
  void probed(int address, std::span<const int> words, ProbeSent sent) override {
    answered_ = answer_test(status_xor(words));
    disturbance_ = probe_disturbance(words);
    sent_ = sent;
  }
  bool answered() const { return answered_; }
  Disturbance disturbance() const {
    if (disturbance_ == Disturbance::none && serial_.held_across(sent_.port, sent_.at))
      return Disturbance::held_back;
    return disturbance_;
  }

 private:
  const SerialService& serial_;
  bool answered_ = false;
  Disturbance disturbance_ = Disturbance::none;
  ProbeSent sent_;
};

// Scan's one line on a terminal: where the sweep is, how long it has run and has still to run.
// Drawn while the operation pauses, never between the sends of a frame.
class Progress {
 public:
  Progress(std::FILE* to, Clock& clock, const ScanReport& scan)
      : to_(to), clock_(clock), scan_(scan), start_(clock.now()) {}
  void draw() {
    if (!to_) return;
    const Micros now = clock_.now();
    if (drawn_ && now - last_ < 200'000) return;
    drawn_ = true;
    last_ = now;
    const int n = scan_.steps();
    const double elapsed = (now - start_) / 1e6;
    const double remaining = n > 0 ? elapsed / n * (255 - n) : 0;
    std::fprintf(to_, "\rokavin scan: address %02x of ff, %.1f s elapsed, %.1f s remaining \x1b[K",
                 n > 0 ? n : 1, elapsed, remaining);
    std::fflush(to_);
  }
  void clear() {
    if (!to_ || !drawn_) return;
    std::fputs("\r\x1b[K", to_);
    std::fflush(to_);
  }

 private:
  std::FILE* to_;
  Clock& clock_;
  const ScanReport& scan_;
  Micros start_;
  Micros last_ = 0;
  bool drawn_ = false;
};

// The status of a command whose last results could not be written is that of a failed output.
int written(CommandOutput& output, int status) {
  if (output.failure.empty()) return status;
  take_stop();  // raised by the failed write; nothing is left to stop
  std::fprintf(output.err, "okavin: %s\n", output.failure.c_str());
  return kExitDeviceFault;
}

// One more look at `address`, as the sweep looked at it: the frame to it, the sweep's pause, and the
// frame to the next address, whose status words judge it. A look at a verdict that could not be
// judged (`longer`) waits longer first, and gives the node the time of the longest reply more before
// it is judged: a node that turns around late is heard.
Verdict look_at(Platform& io, const SerialService& serial, const LineSettings& line, int address,
                bool longer) {
  const int pause = check_active_pause(line.BR);
  io.delay_for_clear_line(line.COM, longer ? kLookPause : pause);
  io.send_frame(line.COM, node_frame(address, kCheckActive));
  io.delay_for_reply(line.COM, longer ? pause + longest_reply_ms(line.BR) : pause);
  const std::vector<int> words = io.send_frame(line.COM, node_frame(address + 1, kCheckActive));
  const Micros sent = io.frame_began();
  io.delay_for_clear_line(line.COM, 0);  // whatever the device still holds comes in
  Verdict v;
  v.answered = answer_test(status_xor(words));
  Disturbance d = probe_disturbance(words);
  if (d == Disturbance::none && serial.held_across(line.COM, sent)) d = Disturbance::held_back;
  if (d != Disturbance::none) v.not_judged = describe(d);
  return v;
}

// The sweep's verdicts, each looked at again where it does not stand, up to `retries` further looks
// per address, and (with `confirm`) each answer confirmed by a look of its own. An answer that a look does not confirm
// is not judged: on a line whose replies come frames late, every answer lands on some later address.
std::array<Verdict, 256> confirmed_scan(Platform& io, const SerialService& serial, const LineSettings& line,
                                        const ScanReport& scan, int retries, bool confirm) {
  std::array<Verdict, 256> verdicts{};
  for (int a = 1; a <= 254; ++a) {
    Verdict v = scan.swept(a);
    const bool confirming = v.answered && confirm;
    bool settled = !confirming && v.judged();  // a fail that stands needs no further look
    int looks = 1;
    // An answer is always looked at once more; further looks only at what could not be judged.
    while (!settled && looks <= retries + (confirming ? 1 : 0)) {
      const Verdict look = look_at(io, serial, line, a, !v.judged());
      ++looks;
      if (!look.judged()) {  // disturbed again: another look, if one is left
        v = look;
        continue;
      }
      v = look;
      if (confirming && !look.answered) v.not_judged = kUnconfirmed;
      settled = true;
    }
    v.looks = looks;
    verdicts[a] = v;
  }
  return verdicts;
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
    line.resize(std::max(kColumn, line.size() + 1), ' ');
    for (std::size_t at = 0; at < summary.size();) {
      const std::size_t end = std::min(summary.find('\n', at), summary.size());
      text += line + summary.substr(at, end - at) + "\n";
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
  out += "operand relay 2 on off\n";
  out += std::string("operand ") + kHelpCommand + " 1 @commands\n";
  return out;
}

namespace {

// "on" or "off" for what relay takes as its status: on and off in any case, or 1 and 0 as the
// console's prompt takes them.
std::optional<std::string> relay_status(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "on" || word == "1") return "on";
  if (word == "off" || word == "0") return "off";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_command(Options& options) {
  const CommandSpec* spec = find(options.command);
  if (!spec) return "unknown command " + options.command;
  const std::string name = spec->name;
  auto& ops = options.operands;
  if (ops.size() != spec->count) {
    std::string usage = "usage: okavin " + name;
    if (spec->count) usage += std::string(" ") + spec->operands;
    return name + " takes " + (spec->count ? spec->operands : std::string("no operands")) + " (" +
           usage + ")";
  }
  if (spec->count > 0 && name != "scan" && !prompt_number(ops[0]))
    return "ADDR must be a hexadecimal number, as at the console's prompt: " + ops[0];
  if ((name == "preset" || name == "divider") && (ops[1].size() != 6 || !printable(ops[1])))
    return "VALUE must be exactly six printable characters: " + ops[1];
  if (name == "relay") {
    const auto status = relay_status(ops[1]);
    if (!status) return "relay takes on or off (or 1 or 0), not " + ops[1];
    ops[1] = *status;
  }
  if (name == "setup") {
    // The console's prompts take any number; a command takes only what the settings mean.
    static const char* const kSwitches[] = {"C", "L", "D", "P"};
    for (size_t i = 1; i <= 4; ++i) {
      const auto value = prompt_number(ops[i]);
      if (!value || (*value != 0 && *value != 1))
        return std::string(kSwitches[i - 1]) + " must be 0 or 1: " + ops[i];
    }
    const auto R = prompt_number(ops[5]);
    if (!R || *R < 0 || *R > 9) return "R must be a control delay from 0 to 9: " + ops[5];
  }
  if (options.json && options.csv == "-") return "--json and --csv - would share standard output";
  return std::nullopt;
}

std::optional<int> node_address(std::string_view text) {
  const auto address = prompt_number(std::string(text));
  if (!address) return std::nullopt;
  return *address & 0xFF;
}

std::optional<int> command_address(const Options& options) {
  if (options.operands.empty() || options.command == "scan" || options.command == kServeCommand)
    return std::nullopt;
  const auto address = prompt_number(options.operands[0]);
  if (!address) return std::nullopt;
  return *address & 0xFF;
}

int run_command(const Options& options, SerialService& serial, Clock& clock, CommandOutput& output) {
  const CommandSpec& spec = *find(options.command);
  const int COM = port_index(options.port);
  if (const std::string failure = serial.open(COM); !failure.empty()) {
    // A signal that cut the open short is the reason, not what the open could not finish.
    if (const auto status = take_stop()) throw ProgramExit{*status};
    std::fprintf(output.err, "okavin: %s\n", failure.c_str());
    return kExitDeviceFault;
  }
  // Further looks at a verdict that could not be judged; none where the pauses are to be exactly the
  // console's own.
  const int retries = options.device.ports.fixed_pauses ? 0 : options.retries;

  ScanReport scan(serial);
  Progress progress(spec.finds == Finds::verdicts ? output.progress : nullptr, clock, scan);
  // A line whose echo is not what the options say gives verdicts not worth waiting for: the command
  // stops at the operation's next wait.
  std::string line_fault;
  auto watch_line = [&] {
    if (!line_fault.empty()) return;
    line_fault = serial.line_fault(COM);
    if (!line_fault.empty()) request_stop(kExitDeviceFault);
  };
  // Each look at the operation runs on a screen and keys of its own; the line is the same.
  struct Run {
    Screen screen;
    ScriptedKeys keys;
    Keyboard keyboard{keys};
    Platform io;
    Run(SerialService& serial, Clock& clock, std::function<void()> before_block)
        : keys(clock), io(screen, keyboard, serial, clock, std::move(before_block)) {}
  };
  // The progress line is drawn while the operation waits anyway, never between a frame's sends.
  auto new_run = [&] {
    return std::make_unique<Run>(serial, clock, [&] {
      progress.draw();
      watch_line();
    });
  };
  std::unique_ptr<Run> run = new_run();
  PollReport poll(options, output, serial);
  AnswerReport answer(serial);
  Report& report = spec.finds == Finds::verdicts   ? static_cast<Report&>(scan)
                   : spec.finds == Finds::readings ? static_cast<Report&>(poll)
                                                   : static_cast<Report&>(answer);
  auto tell_line_fault = [&] {
    std::fprintf(output.err, "okavin: %s: %s\n", spec.name, line_fault.c_str());
  };

  int looks = 1;
  std::array<Verdict, 256> verdicts{};
  try {
    const LineSettings line = start_line(run->io, COM, baud_choice(options.baud));
    // What another program, or the start-up frame, may still have coming in must not fall into the
    // operation's first verdict; nor what came before.
    if (!options.device.ports.fixed_pauses) run->io.settle_new_line(COM);
    for (;; ++looks) {
      if (looks > 1) {
        run = new_run();
        run->io.delay_for_clear_line(COM, kLookPause);
      }
      type_operands(spec, options.operands, run->keys);
      poll.begin(run->keys, looks, looks <= retries);
      try {
        spec.operation(run->io, line, report);
      } catch (const LookAgain&) {
        continue;
      }
      if (spec.finds != Finds::answer) break;
      // What the device may still hold of the probe's window comes in before the verdict is taken.
      if (!options.device.ports.fixed_pauses) run->io.delay_for_clear_line(COM, 0);
      if (answer.disturbance() == Disturbance::none || looks > retries) break;
    }
    if (spec.finds == Finds::verdicts)
      verdicts = confirmed_scan(run->io, serial, line, scan, retries, !options.device.ports.fixed_pauses);
  } catch (const ProgramExit&) {
    progress.clear();  // stopped: the status of the stop, and no line left half drawn
    if (!output.failure.empty()) std::fprintf(output.err, "okavin: %s\n", output.failure.c_str());
    if (!line_fault.empty()) tell_line_fault();
    throw;
  } catch (const ScriptEnded&) {
    // The operands were checked as the prompts take them; a prompt that still wants more is a fault
    // of this program, reported before anything but the start-up frame went out.
    std::fprintf(output.err, "okavin: %s: the operation's prompt did not take the operands\n",
                 spec.name);
    return kUsageError;
  }
  progress.clear();
  // The last frames' echoes, awaited or not, have their say before the verdicts are given.
  serial.settle(COM);
  if (const auto status = take_stop()) throw ProgramExit{*status};  // a signal while it waited
  if (line_fault.empty()) line_fault = serial.line_fault(COM);

  if (serial.lost(COM)) {
    std::fprintf(output.err, "okavin: %s: the device went away during the command\n", spec.name);
    return kExitDeviceFault;
  }
  if (!line_fault.empty()) {
    tell_line_fault();
    return kExitDeviceFault;
  }
  if (!output.failure.empty()) {
    std::fprintf(output.err, "okavin: %s\n", output.failure.c_str());
    return kExitDeviceFault;
  }

  const std::string name = spec.name;
  // Verdicts that do not stand: named on standard error too, and the status says so, since neither a
  // pass nor a fail of theirs can be vouched for.
  auto tell_not_judged = [&](const std::map<std::string, std::vector<int>>& groups) {
    for (const auto& [why, addresses] : groups)
      std::fprintf(output.err, "okavin: %s: not judged: %s (%s)\n", spec.name, hex_list(addresses).c_str(),
                   why.c_str());
  };
  if (spec.finds == Finds::verdicts) {
    std::vector<std::pair<int, Verdict>> all;
    for (int a = 1; a <= 254; ++a) all.push_back({a, verdicts[a]});
    const auto groups = by_reason(all);
    bool any = false;
    for (int a = 1; a <= 254; ++a) any |= verdicts[a].answered && verdicts[a].judged();
    const char* const kLast = "no frame follows the one to ff";
    if (options.json) {
      std::string list, addresses, reasons, looked;
      for (int a = 1; a <= 254; ++a) {
        const Verdict& v = verdicts[a];
        if (v.answered && v.judged()) list += (list.empty() ? "" : ",") + std::to_string(a);
        if (v.looks > 1) looked += (looked.empty() ? "" : ",") + json_string(std::to_string(a)) + ":" + std::to_string(v.looks);
        if (v.judged()) continue;
        addresses += std::to_string(a) + ",";
        reasons += json_string(std::to_string(a)) + ":" + json_string(v.not_judged) + ",";
      }
      emit(output, "{\"command\":\"scan\",\"present\":[" + list + "],\"not_judged\":[" + addresses +
                       "255],\"reasons\":{" + reasons + "\"255\":" + json_string(kLast) + "},\"looks\":{" +
                       looked + "}}");
    } else {
      std::string list;
      for (int a = 1; a <= 254; ++a)
        if (verdicts[a].answered && verdicts[a].judged()) list += " " + hex2(a);
      emit(output, "present:" + (list.empty() ? std::string(" none") : list));
      for (const auto& [why, addresses] : groups)
        emit(output, "not judged: " + hex_list(addresses) + " (" + why + ")");
      emit(output, std::string("not judged: ff (") + kLast + ")");
    }
    tell_not_judged(groups);
    return written(output, !groups.empty() ? kExitNotJudged : any ? kExitDone : kExitNoAnswer);
  }
  if (spec.finds == Finds::readings) {  // each pass was told as it ended
    const auto groups = by_reason(poll.not_judged());
    tell_not_judged(groups);
    return !groups.empty() ? kExitNotJudged : poll.answered_any() ? kExitDone : kExitNoAnswer;
  }

  const int address = *prompt_number(options.operands[0]) & 0xFF;
  const bool answered = answer.answered();
  const Disturbance why = answer.disturbance();
  const bool judged = why == Disturbance::none;
  if (options.json) {
    std::string line = "{\"command\":" + json_string(name) + ",\"address\":" + std::to_string(address);
    if (name == "preset" || name == "divider") line += ",\"value\":" + json_string(options.operands[1]);
    if (name == "relay") line += ",\"relay\":" + json_string(options.operands[1]);
    line += std::string(",\"answered\":") + (!judged ? "null" : answered ? "true" : "false");
    line += std::string(",\"judged\":") + (judged ? "true" : "false");
    line += ",\"looks\":" + std::to_string(looks);
    if (!judged) line += ",\"reason\":" + json_string(describe(why));
    emit(output, line + "}");
  } else {
    emit(output, name + " " + hex2(address) + ": " +
                     (!judged   ? std::string("not judged (") + describe(why) + ")"
                      : answered ? std::string("answered")
                                 : std::string("no answer (Not connect)")) +
                     (looks > 1 ? " (" + std::to_string(looks) + " looks)" : ""));
  }
  if (!judged)
    std::fprintf(output.err, "okavin: %s %s: the answer could not be judged: %s\n", spec.name,
                 hex2(address).c_str(), describe(why));
  return written(output, !judged ? kExitNotJudged : answered ? kExitDone : kExitNoAnswer);
}

}  // namespace okavin
