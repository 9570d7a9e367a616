#include "base/command_line.hpp"

#include <getopt.h>

#include <charconv>
#include <cstring>

namespace okavin::cli {
namespace {

// getopt_long's code for the option at `index`: above every character, so that no short option and
// none of getopt's own codes ('?', ':', 1) collide with it.
constexpr int kFirstCode = 0x100;

// "-1" and "-9600" pass, "-" and "-h" do not. An empty word already fails at word[0], so word[1]
// is at worst the terminator.
bool is_number_word(const char* word) { return word[0] == '-' && word[1] >= '0' && word[1] <= '9'; }

// getopt_long also takes a unique abbreviation (--bau for --baud); written out whole only, so that a
// script keeps working when an option with the same beginning is added.
bool written_whole(std::string_view word, const Option& option) {
  // Matters for a short option whose value is missing: the word must be exactly the dash and the
  // letter, so a cluster of letters does not match.
  if (option.short_name && word.size() == 2 && word[0] == '-' && word[1] == option.short_name) return true;
  if (!word.starts_with("--")) return false;
  word.remove_prefix(2);
  // "--baud=9600" is compared as "baud"; without '=' find() gives npos and substr() takes the
  // whole word.
  return word.substr(0, word.find('=')) == option.name;
}

}  // namespace

std::optional<long> decimal(std::string_view text, long low, long high) {
  // from_chars would accept a leading minus, so the first character is checked before it runs.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, as in "12x", leave `end` short of the text; a number too large for long
  // sets ec. Both are refused, not cut.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool listen_address(const std::string& text, std::string& host, int& port) {
  std::string h = host, p = text;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.empty()) return false;
    if (h.front() == '[') {
      if (h.back() != ']') return false;
      h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
      return false;  // an IPv6 address needs its brackets
    }
  }
  const auto number = decimal(p, 0, 65535);
  if (!number) return false;
  host = h;
  port = static_cast<int>(*number);
  return true;
}

Option::Take set_flag(bool& field) {
  return [&field](const char*) -> std::string {
    field = true;
    return "";
  };
}

Option::Take set_text(std::string& field, const std::string& refusal) {
  return [&field, refusal](const char* value) -> std::string {
    // Null is a missing value and "" is what "--name=" gives; both get the same refusal.
    if (!value || !*value) return refusal;
    field = value;
    return "";
  };
}

Parsed parse(int argc, char** argv, const std::vector<Option>& table) {
  std::vector<option> longs;
  // "-": every word comes back in order, operands as code 1; ":": a missing value is told apart.
  std::string shorts = "-:";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Option& o = table[i];
    const int has = o.arg == Arg::none ? no_argument : o.arg == Arg::required ? required_argument
                                                                              : optional_argument;
    longs.push_back({o.name.c_str(), has, nullptr, kFirstCode + static_cast<int>(i)});
    if (o.short_name) {
      shorts += o.short_name;
      // An optional value gets no colon here, so the short form of such an option takes none and
      // its taker receives null.
      if (o.arg == Arg::required) shorts += ':';
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  Parsed out;
  auto problem = [&](std::string text) {
    // Takers answer "" on success, which leaves the error empty, so the first real refusal can
    // still be stored.
    if (out.error.empty()) out.error = std::move(text);
  };
  auto index_of_short = [&](int c) -> std::size_t {
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].short_name == c) return i;
    return table.size();
  };
  auto take = [&](std::size_t i, const char* value) {
    out.given.push_back(i);
    if (table[i].take) problem(table[i].take(value));
  };

  opterr = 0;
  optind = 0;  // getopt starts afresh: a program (or a test) may parse more than one command line
  for (;;) {
    // The word is noted before getopt_long moves optind past it, for the number test and the
    // messages. A number that is the required value of an option does not reach that test, since
    // getopt consumes it together with the option.
    const int word = optind == 0 ? 1 : optind;
    if (word < argc && is_number_word(argv[word])) {
      out.operands.emplace_back(argv[word]);
      optind = word + 1;
      continue;
    }
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    const char* text = word < argc ? argv[word] : "";
    if (c == 1) {
      out.operands.emplace_back(optarg);
    } else if (c >= kFirstCode) {
      const auto i = static_cast<std::size_t>(c - kFirstCode);
      if (!written_whole(text, table[i])) {
        problem("unknown option " + std::string(text));
      } else {
        take(i, optarg);
      }
    } else if (c == ':') {
      // A required value missing: the option itself says what it needs.
      const std::size_t i = optopt >= kFirstCode ? static_cast<std::size_t>(optopt - kFirstCode) : index_of_short(optopt);
      if (i < table.size() && written_whole(text, table[i])) {
        take(i, nullptr);
      } else {
        problem("unknown option " + std::string(text));
      }
    } else if (c == '?' && optopt >= kFirstCode &&
               written_whole(text, table[static_cast<std::size_t>(optopt - kFirstCode)])) {
      // For a flag given a value, as in "--help=x", getopt returns '?' and leaves the flag's own
      // code in optopt, which tells this case from an unknown option.
      problem("--" + table[static_cast<std::size_t>(optopt - kFirstCode)].name + " takes no value");
    } else if (c != '?' && index_of_short(c) < table.size()) {
      take(index_of_short(c), optarg);
    } else {
      problem("unknown option " + std::string(text));
    }
  }
  // Taken before the rest is added: "a -- b" gives after_dashes 1 and operands {a, b}. Without
  // "--" it equals the number of operands.
  out.after_dashes = out.operands.size();
  for (int i = optind; i < argc; ++i) out.operands.emplace_back(argv[i]);  // after "--"
  optind = 0;
  return out;
}

std::string spelling(const Option& option) {
  std::string s = "--" + option.name;
  if (option.arg == Arg::required) s += " " + option.value_name;
  if (option.arg == Arg::optional) s += "[=" + option.value_name + "]";
  return s;
}

std::string help_lines(const std::vector<Option>& table, const std::function<bool(const Option&)>& pick,
                       std::size_t column) {
  std::string out;
  for (const Option& o : table) {
    if (o.hidden || o.help.empty() || !pick(o)) continue;
    std::string line = "  " + spelling(o);
    // With column 24, a 22-character line is padded to 24; one of 23 gets two blanks instead and
    // its text begins at 25, so option and text stay apart.
    line += line.size() + 2 <= column ? std::string(column - line.size(), ' ') : std::string(2, ' ');
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = o.help.find('\n', at);
      out += line + o.help.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
      // A newline at the very end of the help closes the last line and does not add a blank one.
      if (end == std::string::npos || end + 1 == o.help.size()) break;
      at = end + 1;
      line = std::string(column, ' ');
    }
  }
  return out;
}

std::vector<std::string> usage_items(const std::vector<Option>& table,
                                     const std::function<bool(const Option&)>& pick) {
  std::vector<std::string> items;
  for (const Option& o : table)
    if (!o.hidden && pick(o)) items.push_back("[" + spelling(o) + "]");
  return items;
}

std::string wrap(const std::string& head, const std::vector<std::string>& items, std::size_t indent,
                 std::size_t width) {
  std::string out = head;
  std::size_t line_start = 0;
  for (const std::string& item : items) {
    // The 1 is the blank before the item: at width 80, a line of 70 takes an item of 9 but not of
    // 10. The second condition keeps an item wider than the line from breaking again on a line
    // that holds only its indentation.
    if (out.size() - line_start + 1 + item.size() > width && out.size() - line_start > indent) {
      out += "\n";
      line_start = out.size();
      // One blank less than `indent`, because the item brings its own; `indent` must therefore be
      // at least 1.
      out += std::string(indent - 1, ' ');
    }
    out += " " + item;
  }
  return out + "\n";
}

std::string completion_lines(const std::vector<Option>& table) {
  std::string out;
  for (const Option& o : table) {
    if (o.hidden) continue;
    out += "option --" + o.name + " ";
    if (o.arg == Arg::none) {
      out += "flag";
    } else if (o.arg == Arg::optional) {
      out += "optional";
    } else {
      switch (o.offer) {
        case Offer::nothing: out += "value"; break;
        case Offer::words: out += "words"; break;
        case Offer::files: out += "files"; break;
        case Offer::devices: out += "devices"; break;
      }
    }
    // Words follow whatever the kind, so an option with an optional value can list its choices
    // too.
    for (const std::string& w : o.words) out += " " + w;
    out += "\n";
  }
  return out;
}

}  // namespace okavin::cli
