/*
 * Keeps one table of the node operations and derives from it how operands are checked, described,
 * offered for completion and typed. Text goes through take_operands first, which tests each
 * operand by its kind through take_operand and rewrites it in place; prompt_keys then turns the
 * rewritten list into keystrokes, so the two have to run in that order. Messages, usage and
 * completion words are built from the same Operand fields that the checks read. The table is
 * constant and nothing here keeps state between calls.
 */
#include "operations/operation_table.hpp"

#include <cctype>

#include "console/line_input.hpp"
#include "operations/operations.hpp"
#include "protocol/frame.hpp"
#include "protocol/hex.hpp"

namespace okavin {
namespace {

constexpr Operand kAddress{"ADDR", Holds::address};
constexpr Operand kValue{"VALUE", Holds::characters, "value", "value"};
// Setup's four switches, each 0 or 1 (the console's prompt takes any number), and the control delay.
constexpr Operand switch_operand(const char* word, const char* key) { return {word, Holds::number, key, nullptr, 0, 1}; }

// These arrays are named constants because the table's spans only point at them: they have to live
// as long as the table. Their order counts too, since operands are matched to them by position and
// prompt_keys types them in that order.
constexpr Operand kAddressOnly[] = {kAddress};
constexpr Operand kValueOperands[] = {kAddress, kValue};
constexpr Operand kSetupOperands[] = {
    kAddress,
    switch_operand("C", "count"),
    switch_operand("L", "loop"),
    switch_operand("D", "debounce"),
    switch_operand("P", "power_on"),
    {"R", Holds::number, "delay", nullptr, 0, kLongestControlDelay, "a control delay"},
};
// The subject is set because the word "on|off" would read badly in a message: a wrong state gives
// "the relay's state must be on or off (or 1 or 0): x".
constexpr Operand kRelayOperands[] = {
    kAddress, {"on|off", Holds::relay_state, "state", "relay", 0, 0, nullptr, "the relay's state"}};

// Fields are filled by position: name, function, what it finds, operands, summary, about. An empty
// operand list makes every loop over operands do nothing, so scan types no keys and has an empty
// usage.
const OperationSpec kOperations[] = {
    {"scan", check_active, Finds::verdicts, {},
     "Check active: the addresses that answer",
     "Check active: sweeps the addresses 1 to ff and lists those that answer. On a terminal,\n"
     "standard error shows where the sweep is, how long it has run and has still to run.\n"},
    {"poll", polling_data, Finds::readings, kAddressOnly,
     "Polling data: the sweep of ADDR to ADDR+10, then refresh passes",
     "Polling data: probes ADDR to ADDR+10 once (the sweep), then reads the nine nodes from ADDR\n"
     "pass by pass: one line, JSON object or CSV row per refresh pass.\n"},
    {"preset", preset, Finds::answer, kValueOperands, "Preset: VALUE is six characters, sent as typed",
     "Preset: sends node ADDR the six printable characters of VALUE as typed, then whether the\n"
     "node answered.\n"},
    {"divider", set_divider, Finds::answer, kValueOperands, "Set divider: likewise",
     "Set divider: sends node ADDR the six printable characters of VALUE as typed, then whether\n"
     "the node answered.\n"},
    {"reset", reset_node, Finds::answer, kAddressOnly, "Reset node",
     "Reset node: resets node ADDR, then whether the node answered.\n"},
    {"setup", setup, Finds::answer, kSetupOperands,
     "Setup: count, loop, de-bounce, power-on (each 0 or 1), control delay\n"
     "R from 0 to 9",
     "Setup: sends node ADDR its settings: count C, loop L, de-bounce D and power-on P, each 0 or 1,\n"
     "and the control delay R from 0 to 9; then whether the node answered.\n"},
    {"relay", set_relay, Finds::answer, kRelayOperands, "Set relay (on, off in any case, or 1, 0)",
     "Set relay: switches the relay of node ADDR on or off (on, off in any case, or 1, 0), then\n"
     "whether the node answered.\n"},
};

// Bytes from 0x80 up are refused whether char is signed or not: signed, they are negative and fall
// below 0x20; unsigned, they lie above 0x7E. Empty text passes, so a caller that needs characters
// has to check the length itself.
bool printable(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<std::string> relay_state(std::string_view text) {
  std::string word(text);
  // The cast to unsigned char comes first because std::tolower is undefined for a negative value
  // other than EOF.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "on" || word == "1") return "on";
  if (word == "off" || word == "0") return "off";
  return std::nullopt;
}

}  // namespace

std::span<const OperationSpec> operation_table() { return kOperations; }

// Matches the whole name, case included. The pointer is into the constant table, so it stays valid
// and is not the caller's to free.
const OperationSpec* find_operation(std::string_view name) {
  for (const auto& op : kOperations)
    if (name == op.name) return &op;
  return nullptr;
}

std::optional<int> prompt_number(std::string_view text) {
  // Length and characters are checked before parsing, so text the prompt's field could not hold is
  // refused here and not cut down to fit.
  if (text.size() > static_cast<std::size_t>(kFieldLength) || !printable(text)) return std::nullopt;
  return parse_number(text, 16);
}

std::optional<int> node_address(std::string_view text) {
  const auto number = prompt_number(text);
  if (!number) return std::nullopt;
  // Only the low byte is kept: 1ff gives ff, and 100 gives 0.
  return *number & 0xFF;
}

std::string what_it_takes(const Operand& operand) {
  switch (operand.holds) {
    case Holds::address: return "a hexadecimal number, as at the console's prompt";
    case Holds::characters: return "exactly six printable characters";
    case Holds::relay_state: return "on or off (or 1 or 0)";
    case Holds::number: break;
  }
  // Two neighbouring values read better as a choice: C, with 0 and 1, gives "0 or 1", while R
  // gives "a control delay from 0 to 9". Only Holds::number gets this far; the other kinds have
  // returned above.
  if (operand.high == operand.low + 1) return hex(operand.low) + " or " + hex(operand.high);
  return std::string(operand.noun ? operand.noun : "a number") + " from " + hex(operand.low) + " to " +
         hex(operand.high);
}

std::string called(const Operand& operand) { return operand.subject ? operand.subject : operand.word; }

// Only a relay state is rewritten (ON becomes on, 1 becomes on). An address or number is parsed
// just to check it and comes back as typed, since the prompt will read the same text again; an
// address is therefore not reduced to its low byte here.
std::optional<std::string> take_operand(const Operand& operand, std::string_view text) {
  switch (operand.holds) {
    case Holds::address:
      if (!prompt_number(text)) return std::nullopt;
      break;
    case Holds::number: {
      const auto value = prompt_number(text);
      if (!value || *value < operand.low || *value > operand.high) return std::nullopt;
      break;
    }
    case Holds::characters:
      if (text.size() != static_cast<std::size_t>(kValueLength) || !printable(text)) return std::nullopt;
      break;
    case Holds::relay_state: return relay_state(text);
  }
  return std::string(text);
}

std::optional<std::string> take_operands(const OperationSpec& op, std::vector<std::string>& operands) {
  // Stops at the shorter of the two lists, so a missing or surplus operand is not reported: the
  // count is for the caller to check.
  for (std::size_t i = 0; i < op.operands.size() && i < operands.size(); ++i) {
    const Operand& operand = op.operands[i];
    const auto taken = take_operand(operand, operands[i]);
    // The message quotes the operand before it is overwritten, so the person sees what they typed.
    // Operands ahead of the wrong one are already in their rewritten form by then.
    if (!taken) return called(operand) + " must be " + what_it_takes(operand) + ": " + operands[i];
    operands[i] = *taken;
  }
  return std::nullopt;
}

// For example, relay with 1f and on gives "1f\r1\r", and preset with 5 and 123456 gives
// "5\r123456".
std::string prompt_keys(const OperationSpec& op, const std::vector<std::string>& operands) {
  std::string keys;
  for (std::size_t i = 0; i < op.operands.size() && i < operands.size(); ++i) {
    switch (op.operands[i].holds) {
      case Holds::characters: keys += operands[i]; break;  // the field takes exactly six, no Enter
      // Compares with exactly "on", and anything else types 0. This is why take_operands has to
      // come first: an unconverted ON or 1 would switch the relay off.
      case Holds::relay_state: keys += operands[i] == "on" ? "1\r" : "0\r"; break;
      case Holds::address:
      case Holds::number: keys += operands[i] + "\r"; break;
    }
  }
  return keys;
}

std::string operand_usage(const OperationSpec& op) {
  std::string usage;
  // The space goes in front of each word but the first, so setup reads "ADDR C L D P R" with none
  // at either end.
  for (const Operand& operand : op.operands) usage += (usage.empty() ? "" : " ") + std::string(operand.word);
  return usage;
}

std::vector<std::string> operand_words(const Operand& operand) {
  constexpr int kFewest = 16;  // a range longer than this is typed, not chosen
  std::vector<std::string> words;
  if (operand.holds == Holds::relay_state) words = {"on", "off"};
  // Both ends are offered, so a difference below 16 means at most sixteen words: 0 to 1 gives two,
  // 0 to 9 gives ten. The kind is tested as well, because other operands leave low and high at 0
  // and would otherwise offer "0".
  if (operand.holds == Holds::number && operand.high - operand.low < kFewest)
    for (int v = operand.low; v <= operand.high; ++v) words.push_back(hex(v));
  return words;
}

}  // namespace okavin
