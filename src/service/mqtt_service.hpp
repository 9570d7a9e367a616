#pragma once
// `okavin serve --mqtt`: the bridge made from the service's settings, its password read from its
// file, its topics under --mqtt-prefix (okavin/BUS by default).
#include <memory>
#include <string>

#include "service/job_queue.hpp"
#include "service/metrics.hpp"
#include "service/mqtt_bridge.hpp"
#include "service/node_names.hpp"
#include "service/serve.hpp"

namespace okavin::service {

// The bus's name in topics and identifiers: --bus-name, else the device's short name.
std::string bus_name(const ServeSettings& settings, const std::string& device);

// The bridge, or none without --mqtt, its figures in `metrics`. When it cannot start, none with
// `status` set (2 for a setting refused, such as the password file) and the reason logged.
std::unique_ptr<MqttBridge> start_mqtt(const ServeSettings& settings, const std::string& device, const NodeNames& names,
                                       JobQueue& queue, Metrics& metrics, int& status);

}  // namespace okavin::service
