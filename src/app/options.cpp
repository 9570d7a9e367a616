/*
 * Builds one table of options, parses argv with it and decides whether the program goes on or ends
 * at once with printed text and an exit status. Each entry carries a callback that stores its
 * value and a group that says who may use it; the same group picks the entries for the usage
 * lines, the help sections and the completion list. parse_options drives this: it parses, settles
 * the command word, answers the requests that only print, then checks the given options against
 * the command. The checks come last because they read values that parsing has stored.
 */
#include "app/options.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/modbus_options.hpp"
#include "app/mqtt_options.hpp"
#include "link/line_settings.hpp"
#include "operations/runner.hpp"
#include "service/serve_settings.hpp"

namespace okavin {
namespace {

// Where an option belongs: the help section it is listed in, and who takes it.
enum Group : int {
  // The group decides both where an option is listed and which command accepts it, so moving an
  // option to another group changes the two together. The enum is unscoped, so that its values
  // convert to the int that in() compares.
  kDeviceGroup,   // the console, every command and the service
  kConsoleGroup,  // the console only
  kGeneralGroup,  // --help, --version
  kLineGroup,     // every command and the service: the port, its rate, the looks
  kCommandGroup,  // every command
  kPollGroup,     // poll only
  kServeGroup,    // the service only
};

constexpr std::size_t kHelpColumn = 19;
// "usage: okavin" has 13 characters, and the space after it makes 14.
constexpr std::size_t kUsageIndent = 14;  // under the first option after "usage: okavin"

constexpr const char* kAbout =
    "Operator's console for a bus of counter-and-relay nodes on one serial line.\n"
    "\n"
    "At start-up the console asks for the serial port (1 or 2) and the baud rate.\n"
    "Port answer 1 opens the --com1 device, any other number the --com2 device.\n";

constexpr const char* kConsoleExitHelp =
    "Exit status of the console:\n"
    "  0    left with menu key 0\n"
    "  1    two keys other than Enter at the Enter prompt, or Ctrl+C / SIGINT; also when\n"
    "       standard input or output is not a terminal\n"
    "  2    a usage error on the command line\n"
    "  129  SIGHUP, 131 SIGQUIT, 143 SIGTERM (128 + the signal number)\n";

constexpr const char* kCommandExitHelp =
    "Exit status of a command:\n"
    "  0    the node answered (scan and poll: the operation ran to its end, every verdict\n"
    "       judged)\n"
    "  1    the device cannot be opened (also once --wait has passed), or went away during\n"
    "       the command; a result could not be written (a closed pipe ends it quietly);\n"
    "       the line echoes otherwise than --echo says\n"
    "  2    a usage error, or a --csv file that cannot be written or holds other addresses\n"
    "  3    the node did not answer (\"Not connect:\" at the console), on a quiet line\n"
    "  4    a verdict could not be judged: its probe did not go out on a quiet line\n"
    "  130  Ctrl+C / SIGINT, 143 SIGTERM, 129 SIGHUP: stopped between frames; scan and\n"
    "       poll first print what they found so far, marked as cut short\n";

constexpr const char* kServeExitHelp =
    "Exit status of the service:\n"
    "  0    ended by SIGTERM or SIGINT after the exchange in progress\n"
    "  1    it cannot start: the token file, the database or the listening address\n"
    "  2    a usage error, or an address that is not loopback without --token-file\n";

// The four rates of the console's baud dialog, from the parameter byte of each choice.
std::vector<std::string> rate_words() {
  // Kept as text, because --baud compares its argument with these words and offers them to the
  // shell completion.
  std::vector<std::string> rates;
  for (const auto& rate : okavin::console_rates()) rates.push_back(std::to_string(rate.baud));
  return rates;
}

// "1200, 2400, 4800 or 9600"
std::string one_of(const std::vector<std::string>& words) {
  // The separator goes in front of each word: nothing before the first, " or " before the last, a
  // comma before those between. A single word comes back alone, and an empty list gives an empty
  // string.
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

// What the command line asks for besides the options' own values.
struct Asked {
  // These requests only print something and end the program, so they stay out of Options and live
  // no longer than parse_options.
  bool help = false;
  bool version = false;
  bool completion = false;
};

// The entries refer to `o` and `asked`, so both must outlive the table; the values are stored
// while cli::parse runs. parse_options finds the given options again by their index, so the table
// must not be reordered after parsing.
std::vector<cli::Option> option_table(Options& o, Asked& asked) {
  using cli::Arg;
  using cli::Offer;
  using cli::set_flag;
  using cli::set_number;
  using cli::set_text;
  const std::vector<std::string> rates = rate_words();

  std::vector<cli::Option> table;
  add_device_options(table, o.device, kDeviceGroup);
  auto add = [&](cli::Option option, int group) { table.push_back(std::move(option).in_group(group)); };
  add(cli::Option("log", Arg::required, "FILE",
                  "the console appends a CSV row per Polling data refresh pass to FILE",
                  set_text(o.log, "--log needs a file name"))
          .offering(Offer::files),
      kConsoleGroup);
  // Zero is out of range, so log_every is 0 only when the option was not given; the check for
  // --log in parse_options relies on that.
  add(cli::Option("log-every", Arg::required, "SECONDS",
                  "with --log, a row at most every SECONDS seconds, 1 to 86400 (default:\n"
                  "every refresh pass)",
                  set_number(o.log_every, 1, 86400, "--log-every takes seconds from 1 to 86400")),
      kConsoleGroup);
  add(cli::Option("help", Arg::none, "", "show this help and exit", set_flag(asked.help)).also('h'), kGeneralGroup);
  add(cli::Option("version", Arg::none, "", "show the version and exit", set_flag(asked.version)), kGeneralGroup);
  // For the shell completion: the commands and options, read from here instead of written twice.
  add(cli::Option("completion", Arg::none, "", "", set_flag(asked.completion)).unlisted(), kGeneralGroup);
  add(cli::Option("port", Arg::required, "1|2", "the --com1 device (default) or the --com2 device",
                  set_number(o.port, 1, 2, "--port takes 1 or 2"))
          .offering(Offer::words, {"1", "2"}),
      kLineGroup);
  // `rates` is captured by value: the local vector is gone when option_table returns, while the
  // callback runs later, during parsing.
  add(cli::Option("baud", Arg::required, "RATE", one_of(rates) + " (default 9600)",
                  [&o, rates](const char* value) -> std::string {
                    for (const std::string& rate : rates)
                      if (value && rate == value) {
                        // The argument has to equal one of the rates character for character, so
                        // `09600` is refused. stoi gets a text that to_string made from a number
                        // and so cannot fail on it.
                        o.baud = std::stoi(rate);
                        return "";
                      }
                    return "--baud takes " + one_of(rates);
                  })
          .offering(Offer::words, rates),
      kLineGroup);
  add(cli::Option("json", Arg::none, "", "one JSON object per result", set_flag(o.json)), kCommandGroup);
  add(cli::Option("passes", Arg::required, "N", "poll: refresh passes after the sweep, 1 to 1000000 (default 1)",
                  set_number(o.passes, 1, 1'000'000, "--passes takes a number from 1 to 1000000")),
      kPollGroup);
  add(cli::Option("csv", Arg::required, "FILE",
                  "poll: append a row per refresh pass to FILE (- for standard output); a\n"
                  "file that holds the readings of other addresses is refused",
                  set_text(o.csv, "--csv needs a file name, or - for standard output"))
          .offering(Offer::files),
      kPollGroup);
  // The help, the message and the range take the limit from the same constant and so change
  // together.
  const std::string most_retries = std::to_string(kMostRetries);
  add(cli::Option("retries", Arg::required, "N",
                  "up to N more looks at a verdict that could not be judged, 0 to " + most_retries +
                      "\n(default " + std::to_string(kDefaultRetries) + "; none with --fixed-pauses)",
                  set_number(o.retries, 0, kMostRetries, "--retries takes a number from 0 to " + most_retries)),
      kLineGroup);
  add(cli::Option("wait", Arg::required, "SECONDS",
                  "a port that another program holds is tried again until SECONDS have\n"
                  "passed, 0 to 86400 (default 0: refused at once)",
                  set_number(o.wait, 0, 86400, "--wait takes seconds from 0 to 86400")),
      kCommandGroup);

  service::ServeSettings& serve = o.serve;
  add(cli::Option("http", Arg::required, "[HOST:]PORT",
                  "where to listen (default 127.0.0.1:8470; port 0 picks a free\n"
                  "one); an address that is not loopback needs --token-file, and every\n"
                  "request the token",
                  [&serve](const char* value) -> std::string {
                    if (value && cli::listen_address(value, serve.http_host, serve.http_port)) return "";
                    return "--http takes [HOST:]PORT, such as 127.0.0.1:8470";
                  }),
      kServeGroup);
  add(cli::Option("poll", Arg::required, "ADDR",
                  "Polling data from ADDR (hexadecimal), refresh pass after\n"
                  "refresh pass, its sweep again every 5 minutes; may be given more\n"
                  "than once",
                  [&serve](const char* value) -> std::string {
                    const auto address = node_address(value ? value : "");
                    if (!address) return "--poll takes a hexadecimal node address, such as 1b";
                    serve.polls.push_back(*address);
                    return "";
                  }),
      kServeGroup);
  // The accepted range starts at 0, not at the 1 that the help names first, since 0 turns the
  // regular scan off.
  add(cli::Option("scan-every", Arg::required, "MINUTES",
                  "Check active at start and every MINUTES minutes, 1 to 10080\n"
                  "(default 60); 0: only when a client asks",
                  set_number(serve.scan_every_min, 0, 10080, "--scan-every takes minutes from 0 to 10080")),
      kServeGroup);
  add(cli::Option("db", Arg::required, "FILE",
                  "keep every pass's readings and every verdict in this SQLite\n"
                  "file",
                  set_text(serve.db, "--db needs a file name"))
          .offering(Offer::files),
      kServeGroup);
  // Whether --db was given cannot be judged here, as it may still follow on the command line;
  // parse_options looks at that afterwards.
  add(cli::Option("keep", Arg::required, "DAYS",
                  "with --db, prune rows older than DAYS days, 1 to 36500\n"
                  "(default 365)",
                  set_number(serve.keep_days, 1, 36500, "--keep takes days from 1 to 36500")),
      kServeGroup);
  add(cli::Option("store-every", Arg::required, "SECONDS",
                  "with --db, one row per polled node per SECONDS, the last\n"
                  "reading of each span, 0 to 86400 (default 60; 0: every pass)",
                  set_number(serve.store_every_s, 0, 86400, "--store-every takes seconds from 0 to 86400")),
      kServeGroup);
  add(cli::Option("token-file", Arg::required, "FILE",
                  "the bearer token that every POST needs; created (32 random\n"
                  "bytes in hex, mode 0600) when missing (default: $STATE_DIRECTORY/token,\n"
                  "else ~/.local/state/okavin/token)",
                  set_text(serve.token_file, "--token-file needs a file name"))
          .offering(Offer::files),
      kServeGroup);
  add(cli::Option("max-clients", Arg::required, "N",
                  "HTTP connections served at once, 2 to 1024 (default 64)",
                  set_number(serve.max_clients, 2, 1024, "--max-clients takes a number from 2 to 1024")),
      kServeGroup);
  add(cli::Option("max-per-address", Arg::required, "N",
                  "of them, at most N from one client address of another machine,\n"
                  "1 to 1024 (default 16)",
                  set_number(serve.max_per_address, 1, 1024, "--max-per-address takes a number from 1 to 1024")),
      kServeGroup);
  add(cli::Option("allow-host", Arg::required, "NAME",
                  "a name the service answers to beside loopback's and the --http\n"
                  "host (a request that names another host gets 421); may be given\n"
                  "more than once",
                  [&serve](const char* value) -> std::string {
                    const std::string name = value ? value : "";
                    // The test for an empty name also guards the calls of front() and back()
                    // below, which need at least one character.
                    if (name.empty() || name.size() > 253 ||
                        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
                            std::string::npos)
                      return "--allow-host takes a host name or an address, such as okavin.example.net";
                    // `[::1]` is kept as `::1`; a name with a bracket on one side only stays as it
                    // was written.
                    serve.allow_hosts.push_back(name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name);
                    return "";
                  }),
      kServeGroup);
  add_modbus_options(table, serve.modbus, kServeGroup);
  add_mqtt_options(table, serve, kServeGroup);
  return table;
}

bool in(const cli::Option& o, std::initializer_list<int> groups) {
  for (int g : groups)
    if (o.group == g) return true;
  return false;
}

// The options a command takes, the device options apart.
bool command_takes(const std::string& command, const cli::Option& o) {
  // For `scan` this admits --baud and --json but not --passes; for the service it admits --baud
  // and --http but not --json, which is in the command group. A word that is no command is treated
  // like an ordinary command.
  if (command == kServeCommand) return in(o, {kLineGroup, kServeGroup});
  return in(o, {kLineGroup, kCommandGroup}) || (o.group == kPollGroup && command == "poll");
}

// Every option a command takes: the device options and --help too.
bool command_accepts(const std::string& command, const cli::Option& o) {
  // Kept apart from command_takes because a command's own help prints the device options under
  // their own heading and leaves the general ones out.
  return in(o, {kDeviceGroup, kGeneralGroup}) || command_takes(command, o);
}

// Why a command does not take an option it was given.
std::string refusal(const std::string& command, const cli::Option& o) {
  // Called once command_accepts has said no, and the tests below count on it. The service accepts
  // its own options, so the first test speaks to the other commands; and an ordinary command that
  // gets to the last line can only have been given an option of the poll group.
  const std::string name = "--" + o.name;
  if (o.group == kServeGroup) return name + " is for okavin serve";
  // The hint at --csv would not help the service, so with it --log falls through to the plain
  // console message.
  if (o.name == "log" && command != kServeCommand) return "--log is for the console; poll writes its readings with --csv";
  if (o.group == kConsoleGroup) return name + " is for the console";
  if (command == kServeCommand) return name + " is not for okavin serve";
  return name + " is for poll";
}

// What the shell completion offers after the command: the options it takes.
std::vector<std::string> completed_options(const std::vector<cli::Option>& table, const std::string& command) {
  std::vector<std::string> names;
  for (const cli::Option& o : table)
    if (!o.hidden && command_accepts(command, o)) names.push_back("--" + o.name);
  return names;
}

void print_usage(std::FILE* out, const std::vector<cli::Option>& table) {
  auto console_items = cli::usage_items(table, [](const cli::Option& o) {
    return in(o, {kDeviceGroup, kConsoleGroup, kGeneralGroup});
  });
  // This line stands for every command, so the options for poll alone are left out; `okavin help
  // poll` shows them.
  auto command_items = cli::usage_items(table, [](const cli::Option& o) {
    return in(o, {kLineGroup, kCommandGroup});
  });
  // One item stands for the device options here, since the console's line, printed first, spells
  // them out.
  command_items.push_back("[device options]");
  auto serve_items = cli::usage_items(table, [](const cli::Option& o) { return command_takes(kServeCommand, o); });
  serve_items.push_back("[device options]");
  std::fputs(cli::wrap("usage: okavin", console_items, kUsageIndent).c_str(), out);
  std::fputs(cli::wrap("       okavin COMMAND [OPERANDS]", command_items, kUsageIndent).c_str(), out);
  std::fputs(cli::wrap(std::string("       okavin ") + kServeCommand, serve_items, kUsageIndent).c_str(), out);
  std::fputs("       okavin help [COMMAND]\n", out);
}

void print_command_usage(std::FILE* out, const std::vector<cli::Option>& table, const std::string& command) {
  // command_takes is used rather than command_accepts, so the device options appear just once, as
  // the item added below.
  auto items = cli::usage_items(table, [&](const cli::Option& o) { return command_takes(command, o); });
  items.push_back("[device options]");
  const std::string head = "usage: okavin " + command_syntax(command);
  std::fputs(cli::wrap(head, items, kUsageIndent).c_str(), out);
}

void print_help(const std::vector<cli::Option>& table) {
  print_usage(stdout, table);
  std::printf("\n%s\nOptions:\n", kAbout);
  std::fputs(cli::help_lines(table, [](const cli::Option& o) {
    return in(o, {kDeviceGroup, kConsoleGroup, kGeneralGroup});
  }, kHelpColumn).c_str(), stdout);
  std::printf("\n%s\nCommand options:\n", commands_help().c_str());
  // Unlike the usage line for commands, this section includes the poll group, whose help texts
  // begin with `poll:` to mark them.
  std::fputs(cli::help_lines(table, [](const cli::Option& o) {
    return in(o, {kLineGroup, kCommandGroup, kPollGroup});
  }, kHelpColumn).c_str(), stdout);
  // The heading names the options of kLineGroup by hand, so one added to that group has to be
  // added here as well.
  std::fputs("\nService options (okavin serve; it takes --port, --baud and --retries too):\n", stdout);
  std::fputs(cli::help_lines(table, [](const cli::Option& o) { return o.group == kServeGroup; }, kHelpColumn).c_str(),
             stdout);
  std::printf("\n%s%s%s", kConsoleExitHelp, kCommandExitHelp, kServeExitHelp);
}

void print_command_help(const std::vector<cli::Option>& table, const std::string& command) {
  print_command_usage(stdout, table, command);
  std::printf("\n%s\nOptions:\n", command_about(command).c_str());
  std::fputs(cli::help_lines(table, [&](const cli::Option& o) { return command_takes(command, o); },
                             kHelpColumn).c_str(), stdout);
  std::fputs("\nDevice options:\n", stdout);
  std::fputs(cli::help_lines(table, [](const cli::Option& o) { return o.group == kDeviceGroup; },
                             kHelpColumn).c_str(), stdout);
  // The service has exit statuses of its own; the other commands share one list.
  std::printf("\n%s", command == kServeCommand ? kServeExitHelp : kCommandExitHelp);
}

// The message, then the usage of the command when one was named, else the program's.
int usage_error(const std::vector<cli::Option>& table, const std::string& command, const std::string& message) {
  std::fprintf(stderr, "okavin: %s\n", message.c_str());
  if (is_command(command)) {
    print_command_usage(stderr, table, command);
  } else {
    print_usage(stderr, table);
  }
  // The status is returned instead of ending the program here, so parse_options can hand it on as
  // its own result.
  return kUsageError;
}

}  // namespace

// Expects `options` with its defaults: command is assigned only when the line names one, and the
// checks below take an empty string or a 0 to mean that an option was not given.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
  Asked asked;
  const std::vector<cli::Option> table = option_table(options, asked);
  // From here on `options` holds the given values, while `parsed` holds the words, the indices of
  // the options given and the parser's message, if any. That message is not reported until the
  // printing requests have been answered.
  cli::Parsed parsed = cli::parse(argc, argv, table);

  // The first word is the command, unless it came after "--"; "help" asks for the help.
  auto& words = parsed.operands;
  std::string help_topic;
  // after_dashes is used as the number of words before `--`, so 0 means that even the first came
  // after it. In `okavin -- scan` the word is therefore no command, and the line ends in "operands
  // need a command".
  if (!words.empty() && parsed.after_dashes > 0 && words.front() == "help") {
    asked.help = true;
    help_topic = words.size() > 1 ? words[1] : "";
    // `okavin help scan poll` has three words and stops here, before even --version is looked at.
    if (words.size() > 2) return usage_error(table, "", "help takes one command at most");
  } else if (!words.empty() && parsed.after_dashes > 0) {
    options.command = words.front();
    options.operands.assign(words.begin() + 1, words.end());
  } else if (!words.empty() && parsed.error.empty()) {
    // The tests of parsed.error, here and for the unknown command, keep the parser's own message
    // when there is one.
    parsed.error = "operands need a command";
  }
  if (!options.command.empty() && !is_command(options.command) && parsed.error.empty())
    parsed.error = "unknown command " + options.command;

  // Version, completion and help are answered in this order, and ahead of parsed.error: `okavin
  // bogus --version` prints the version and returns 0, although the unknown command has already
  // been noted as an error.
  if (asked.version) {
    std::printf("okavin %s\n", OKAVIN_VERSION);
    return 0;
  }
  if (asked.completion) {
    std::fputs(command_completion_lines([&](const std::string& command) { return completed_options(table, command); }).c_str(),
               stdout);
    std::fputs(cli::completion_lines(table).c_str(), stdout);
    return 0;
  }
  if (asked.help) {
    // `okavin scan --help` turns into help on scan here. An unknown command with --help leaves the
    // topic empty and gets the general help, whereas `okavin help bogus` is a usage error.
    if (help_topic.empty() && is_command(options.command)) help_topic = options.command;
    if (help_topic.empty()) {
      print_help(table);
    } else if (is_command(help_topic)) {
      print_command_help(table, help_topic);
    } else {
      return usage_error(table, "", "unknown command " + help_topic);
    }
    return 0;
  }
  auto fail = [&](const std::string& message) { return usage_error(table, options.command, message); };
  if (!parsed.error.empty()) return fail(parsed.error);
  // Checked ahead of the groups, since the device options are good for the console and for every
  // command alike.
  if (const auto clash = check_device_options(options.device)) return fail(*clash);

  // Each option where it belongs: the console's, every command's, poll's, the service's.
  for (const std::size_t i : parsed.given) {
    // `i` is an index into the very table that cli::parse was given. Only options present on the
    // command line come up, so a default value is not refused.
    const cli::Option& o = table[i];
    const std::string name = "--" + o.name;
    // This stands before the tests of the group: `okavin scan --keep 30` is told that --keep goes
    // with --db, not that it is for okavin serve.
    if ((o.name == "keep" || o.name == "store-every") && options.serve.db.empty()) return fail(name + " goes with --db");
    // Without a command the console runs, and it asks for port and baud rate itself, so even
    // --port and --baud are refused there.
    if (options.command.empty() && in(o, {kLineGroup, kCommandGroup, kPollGroup}))
      return fail(name + " is for the commands (see okavin --help)");
    if (options.command.empty() && o.group == kServeGroup) return fail(name + " is for okavin serve");
    if (!options.command.empty() && !command_accepts(options.command, o)) return fail(refusal(options.command, o));
  }
  // Both options are in the console group, so the loop lets --log-every pass without --log.
  if (options.log_every && options.log.empty()) return fail("--log-every goes with --log");
  // The loop has refused the service's options everywhere but under serve, so a clash found by
  // this check or the next comes from a serve command line.
  if (const auto clash = check_modbus_options(options.serve.modbus)) return fail(*clash);
  if (const auto clash = check_mqtt_options(options.serve)) return fail(*clash);
  if (options.command.empty()) return std::nullopt;
  // Runs last, on the whole of `options`, when each given option is known to belong to the
  // command.
  if (const auto problem = check_command(options)) return fail(*problem);
  return std::nullopt;
}

}  // namespace okavin
