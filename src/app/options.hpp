#pragma once
// The command line: the options, their parsing and the texts of --help and a usage error. The device
// options are parsed by the shared parser of device_options.hpp.
#include <optional>

#include "app/device_options.hpp"

namespace okavin {

inline constexpr int kUsageError = 2;

struct Options {
  DeviceOptions device;
};

// Fills `options` from argv. Returns an exit status when the program should end right away (help,
// version, usage error: the message is already printed).
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace okavin
