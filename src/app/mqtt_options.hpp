#pragma once
// The service's options for MQTT and for what it publishes there: the broker, the account, TLS, the
// topics' prefix, commands, Home Assistant's discovery, the bus's name and the nodes' names (which
// the page and the metrics use too).
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "service/serve_settings.hpp"

namespace okavin {

// Appends these options to `table`, each in `group`, taking their values into `out`.
void add_mqtt_options(std::vector<cli::Option>& table, service::ServeSettings& out, int group);

// The checks across them once the whole command line is read; the message when they clash.
std::optional<std::string> check_mqtt_options(const service::ServeSettings& settings);

}  // namespace okavin
