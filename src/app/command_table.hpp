#pragma once
// The commands by name: their operands, what --help and each command's own help say of them, the
// shell completion's words, and the checks of their operands. Each command but serve runs the
// console's own operation of the same name, and takes its operands as the operation table declares
// them (operations/operation_table.hpp).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"

namespace okavin {

// The command that starts the service instead of running one operation.
inline constexpr const char* kServeCommand = "serve";

// True for the name of a command.
bool is_command(std::string_view name);
// The commands' names, in the order of the help.
std::vector<std::string> command_names();
// Checks the operands and options of `options.command`: the message of a usage error, or none. The
// operands are left as the command types them at the prompts (relay's status as on or off).
std::optional<std::string> check_command(Options& options);
// The node address a checked command names, as its frames carry it; none for scan and serve.
std::optional<int> command_address(const Options& options);

// "poll ADDR": the command and its operands as the usage names them ("help [COMMAND]" for help);
// empty for a name that is no command.
std::string command_syntax(std::string_view name);
// What the command's own help says of it, a few lines.
std::string command_about(std::string_view name);
// The lines of --help that list the commands.
std::string commands_help();
// The lines of the shell completion's list that name the commands, the options each takes (from
// `options_of`, as --NAME) and the words their operands take: "command NAME [--OPTION...]",
// "operand NAME POSITION WORD..." (@commands for the names of the commands).
std::string command_completion_lines(const std::function<std::vector<std::string>(const std::string&)>& options_of);

}  // namespace okavin
