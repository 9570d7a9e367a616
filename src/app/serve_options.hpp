#pragma once
// The command line of `okavin serve`: its own options beside the device options that every way of
// running takes.
#include <optional>

#include "app/device_options.hpp"
#include "service/serve.hpp"

namespace okavin {

// Reads what follows "serve" in argv into `serve` and `device`. Returns an exit status when the
// program should end at once (help, a usage error: the message is already printed).
std::optional<int> parse_serve_options(ArgReader& args, service::ServeSettings& serve, DeviceOptions& device);

extern const char* const kServeHelp;

}  // namespace okavin
