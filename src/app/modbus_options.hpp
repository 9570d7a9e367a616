#pragma once
// The options of the service's Modbus TCP gateway: --modbus[=[HOST:]PORT], --modbus-allow ADDR/NET
// (repeatable) and --modbus-writes, in the command-line table beside the other service options.
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "service/modbus_settings.hpp"

namespace okavin {

// Appends the gateway's options to `table`, each in `group`, taking their values into `out`.
void add_modbus_options(std::vector<cli::Option>& table, service::ModbusSettings& out, int group);

// The message when the gateway's options clash, once the whole command line is read.
std::optional<std::string> check_modbus_options(const service::ModbusSettings& settings);

}  // namespace okavin
