#pragma once
// Home Assistant's MQTT discovery for the bus: one device for the bus (its line, and Check active
// where commands are taken) and one per polled node, named from the names file or "node 1b", with
// a sensor for the reading (total_increasing where it is six digits), a sensor for its counts, a
// binary sensor for whether it answered, and where commands are taken a switch for the relay
// (optimistic: a node's relay cannot be read back) and a button that resets its counter. Every
// entity is unavailable while the service is away, and each node's while what it says of the node
// cannot be believed.
#include <string>
#include <vector>

#include "service/mqtt_topics.hpp"

namespace okavin::service {

struct DiscoveredNode {
  int address = 0;
  bool text_reading = false;  // its reading is not six digits: a sensor of text, no state class
};

// Each entity's configuration, as retained messages under the discovery prefix.
std::vector<MqttMessage> discovery_configs(const TopicSettings& settings, const std::vector<DiscoveredNode>& nodes);

// The discovery topic of every entity of `address` (its configuration, or where one may lie).
std::vector<std::string> discovery_topics(const TopicSettings& settings, int address);
// The discovery topic of every entity of the bus device.
std::vector<std::string> bus_discovery_topics(const TopicSettings& settings);
// The subscription that finds every configuration of this bus that the broker retains.
std::string discovery_subscription(const TopicSettings& settings);

}  // namespace okavin::service
