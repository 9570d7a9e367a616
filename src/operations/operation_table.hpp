#pragma once
// Each node operation once: its name as the commands and the service call it, the console's function
// for it, what it finds, what the help says of it, and its operands. What an operand holds says how a
// person writes it (on the command line, in a request's JSON body), how it is checked and how it is
// typed at the operation's prompt; beside it, its range, the word the usage names it by and its keys
// in a request's body and in the answer's JSON. The command table, the service's request parser, the
// runner's keys, the help, the completion's words and the answers' JSON are all made from here.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"

namespace okavin {

using Operation = void (*)(Platform&, const LineSettings&, Report&);

// What an operation finds: the sweep's verdicts, readings pass by pass, or one node's answer.
enum class Finds { verdicts, readings, answer };

// What an operand holds.
enum class Holds {
  address,      // a node address: a hexadecimal number as the prompt takes it; its low byte is sent
  number,       // a hexadecimal number from `low` to `high`, as the prompt takes it
  characters,   // exactly six printable characters, typed as six keys with no Enter after them
  relay_state,  // on or off in any case, or 1 or 0; typed at the prompt as 1 or 0
};

struct Operand {
  const char* word;  // as the usage names it: ADDR, VALUE, C, on|off
  Holds holds;
  const char* key = nullptr;         // in a request's body; none for the address, which is in the path
  const char* answer_key = nullptr;  // in the answer's JSON, where the answer repeats it
  int low = 0, high = 0;             // a number's range
  const char* noun = nullptr;        // what a number is, where its range says it: "a control delay"
  const char* subject = nullptr;     // what its messages call it, where its word does not do
};

struct OperationSpec {
  const char* name;  // scan, poll, preset ...
  Operation function;
  Finds finds;
  std::span<const Operand> operands;
  const char* summary;  // its lines in the help's list of commands
  const char* about;    // what its own help says of it
};

// Every operation, in the order of the menu.
std::span<const OperationSpec> operation_table();
// The operation called `name`; null for another name.
const OperationSpec* find_operation(std::string_view name);

// A number as the operation's prompt takes it: hexadecimal, what fits in the field.
std::optional<int> prompt_number(std::string_view text);
// A node address as the operation's prompt takes it, as its frames carry it (the low byte).
std::optional<int> node_address(std::string_view text);

// What the operand must be, as its messages say it: "0 or 1", "exactly six printable characters".
std::string what_it_takes(const Operand& operand);
// What its messages call it: its word, or what stands for it.
std::string called(const Operand& operand);
// The operand as a person writes it, in the form the runner types it from (a relay state as on or
// off); none when the text is not one.
std::optional<std::string> take_operand(const Operand& operand, std::string_view text);
// Checks the operands as a person wrote them, one for each of the operation's, and puts each in the
// form the runner types it from: the message of the first that is wrong ("C must be 0 or 1: ff").
std::optional<std::string> take_operands(const OperationSpec& op, std::vector<std::string>& operands);

// The keys an operator types at the operation's prompts for these operands (as take_operands left
// them): each ended by Enter, but for the six characters of a value, which the field takes as keys.
std::string prompt_keys(const OperationSpec& op, const std::vector<std::string>& operands);

// "ADDR VALUE": the operands as the usage names them.
std::string operand_usage(const OperationSpec& op);
// What the shell completion offers for the operand: the words of a relay state, each number of a
// short range; nothing for the others.
std::vector<std::string> operand_words(const Operand& operand);

}  // namespace okavin
