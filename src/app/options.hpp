#pragma once
// The console's command line: the options, their parsing and the texts of --help and a usage error.
#include <optional>

#include "link/bios_serial.hpp"

namespace okavin {

inline constexpr int kUsageError = 2;

struct Options {
  PortOptions ports;
  bool demo = false;
  bool com_given = false;
};

// Fills `options` from argv. Returns an exit status when the program should end right away (help,
// version, usage error: the message is already printed).
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace okavin
