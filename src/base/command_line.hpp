#pragma once
// A program's command line from one table: each option's name, its value, its help lines and what it
// does with the value. The parser (getopt_long), the --help lines, the usage line and the words the
// shell completion offers are all made from that table, so an option is added in one place. Also the
// one parser of decimal numbers on the command line.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace okavin::cli {

// A decimal number from `low` to `high`: digits only (no sign, no blanks), or nothing.
std::optional<long> decimal(std::string_view text, long low, long high);

// A place to listen, [HOST:]PORT, an IPv6 host in brackets: `host` (without them) and `port` are set
// only when the whole text is good, and `host` stays as it was when only the port is given.
bool listen_address(const std::string& text, std::string& host, int& port);

enum class Arg { none, required, optional };  // optional: only as --name=VALUE

// What the shell completion offers for an option's value.
enum class Offer { nothing, words, files, devices };

struct Option {
  // Takes the value (null when a required value is missing; null or the text after "=" for an
  // optional one). Returns the refusal, or an empty string when the value is taken.
  using Take = std::function<std::string(const char* value)>;

  Option(std::string long_name, Arg value, std::string value_called, std::string help_text, Take taker)
      : name(std::move(long_name)), arg(value), value_name(std::move(value_called)),
        help(std::move(help_text)), take(std::move(taker)) {}
  // The same option, offering `words` (or with Offer::devices, the prefixes of a name) to the shell
  // completion; in `group`; also spelt -`c`; left out of the help, the usage and the completion.
  Option offering(Offer what, std::vector<std::string> values = {}) && {
    offer = what;
    words = std::move(values);
    return std::move(*this);
  }
  Option in_group(int g) && {
    group = g;
    return std::move(*this);
  }
  Option also(char c) && {
    short_name = c;
    return std::move(*this);
  }
  Option unlisted() && {
    hidden = true;
    return std::move(*this);
  }

  std::string name;        // without the dashes: "baud"
  Arg arg;
  std::string value_name;  // "RATE" in the usage and the help
  std::string help;        // its lines, the first beside the option; each line after it indented
  Take take;
  int group = 0;           // the program's own grouping: help sections, where the option applies
  Offer offer = Offer::nothing;
  std::vector<std::string> words;
  char short_name = 0;     // 'h' for -h, or none
  bool hidden = false;
};

// Takers for the common kinds of value: a flag set; a text that must be there and not be empty, or
// `refusal`; a decimal number from `low` to `high`, or `refusal`.
Option::Take set_flag(bool& field);
Option::Take set_text(std::string& field, const std::string& refusal);
template <typename Number>
Option::Take set_number(Number& field, long low, long high, const std::string& refusal) {
  return [&field, low, high, refusal](const char* value) -> std::string {
    const auto n = decimal(value ? value : "", low, high);
    if (!n) return refusal;
    field = static_cast<Number>(*n);
    return "";
  };
}

struct Parsed {
  std::vector<std::string> operands;  // the words that are no option, in order
  std::size_t after_dashes = 0;       // operands from this one on came after "--"
  std::vector<std::size_t> given;     // the table's index of each option met, in order
  std::string error;                  // the first problem, empty when none
};

// Reads argv[1...] against `table`, running each option's take() as it is met and going on past a
// problem (only the first is kept), so that the caller still learns the operands. An option is
// written out whole, as --name VALUE or --name=VALUE; "--" ends the options; a word such as "-1" is
// a number and so an operand.
Parsed parse(int argc, char** argv, const std::vector<Option>& table);

// "--name VALUE", "--rs485[=LIST]": the option as the help and the usage spell it.
std::string spelling(const Option& option);

// The help lines of the options in `table` that `pick` takes, the text beginning at `column`.
std::string help_lines(const std::vector<Option>& table, const std::function<bool(const Option&)>& pick,
                       std::size_t column);

// "[--name VALUE]" for each option of `table` that `pick` takes.
std::vector<std::string> usage_items(const std::vector<Option>& table,
                                     const std::function<bool(const Option&)>& pick);

// `head` followed by the items, wrapped before `width`, the continuation lines indented by `indent`.
// Ends with a newline.
std::string wrap(const std::string& head, const std::vector<std::string>& items, std::size_t indent,
                 std::size_t width = 80);

// The lines the shell completion reads, one per option: "option --NAME KIND [WORD...]", KIND one of
// flag, value, optional, words, files, devices.
std::string completion_lines(const std::vector<Option>& table);

}  // namespace okavin::cli
