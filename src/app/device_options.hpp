#pragma once
// The device options: which devices stand behind ports 1 and 2 and how the serial service treats
// them. Their entries of the command-line table serve every way the program runs (the interactive
// console and the commands), so a new device option is added here once: a field in DeviceOptions,
// an entry in add_device_options, and a cross-check in check_device_options when it conflicts with
// another option.
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "link/bios_serial.hpp"

namespace okavin {

struct DeviceOptions {
  PortOptions ports;
  bool demo = false;       // --demo: both ports lead to the built-in simulated bus
  bool com_given = false;  // --com1 or --com2 was given
};

// Appends the device options to `table`, each in `group`, taking their values into `out`.
void add_device_options(std::vector<cli::Option>& table, DeviceOptions& out, int group);

// The checks across device options, once the whole command line is read; the message when they clash.
std::optional<std::string> check_device_options(const DeviceOptions& options);

}  // namespace okavin
