/*
 * Builds the retained messages from which Home Assistant creates its entities for the bus and its
 * nodes, and the topics where those messages lie. discovery_configs() describes each entity by its
 * own fields and passes it to entity(), which adds what they share: ids, device, origin and the
 * topic. The topic lists and the subscription are built around the same node_id(), so what was
 * published under a bus name can be found again. Nothing is kept between calls.
 */
#include "service/ha_discovery.hpp"

#include "protocol/hex.hpp"

namespace okavin::service {
namespace {

std::string node_id(const TopicSettings& s) { return "okavin_" + s.bus; }

// With discovery "homeassistant", bus "main", component "sensor" and object "1b_reading" this
// gives homeassistant/sensor/okavin_main/1b_reading/config. discovery_subscription() spells the
// same layout with wildcards, so the two have to change together.
std::string config_topic(const TopicSettings& s, const char* component, const std::string& object) {
  return s.discovery + "/" + component + "/" + node_id(s) + "/" + object + "/config";
}

Json availability(std::initializer_list<Json> topics) {
  Json list = Json::array();
  for (const Json& t : topics) list.push_back(t);
  return list;
}

Json online(const std::string& topic) {
  return {{"topic", topic}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
}

// Writes go on the line only while it is up.
Json line_up(const TopicSettings& s) {
  return {{"topic", s.prefix + "/line/state"}, {"payload_available", "up"}, {"payload_not_available", "down"}};
}

Json origin() { return {{"name", "okavin"}, {"sw_version", OKAVIN_VERSION}}; }

Json bus_device(const TopicSettings& s) {
  return {{"identifiers", Json::array({node_id(s)})},
          {"name", "bus " + s.bus},
          {"model", "okavin serve on " + s.device},
          {"sw_version", OKAVIN_VERSION}};
}

// via_device repeats the bus device's identifier, which is how Home Assistant shows the node as
// connected through the bus.
Json node_device(const TopicSettings& s, int address) {
  const auto named = s.names.find(address);
  return {{"identifiers", Json::array({node_id(s) + "_" + hex2(address)})},
          {"name", named != s.names.end() ? named->second.name : "node " + hex2(address)},
          {"model", "counter-and-relay node " + hex2(address)},
          {"via_device", node_id(s)}};
}

MqttMessage entity(const TopicSettings& s, const char* component, const std::string& object, Json config,
                   const Json& device) {
  config["unique_id"] = node_id(s) + "_" + object;
  // The entity id Home Assistant gives it first: lower-case letters, digits and underscores.
  std::string id = std::string(component) + "." + node_id(s) + "_" + object;
  // Only this id is rewritten; unique_id and the topic keep the bus name as it is spelled. Bus
  // "Hall-2" with the sensor 1b_reading gives sensor.okavin_hall_2_1b_reading here, but
  // okavin_Hall-2_1b_reading as unique_id.
  for (char& c : id)
    if (c == '-') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  config["default_entity_id"] = id;
  config["device"] = device;
  config["origin"] = origin();
  // Every listed topic has to report available. By Home Assistant's default the latest message on
  // any of them would decide, so an up line could hide that the service is offline.
  if (config.contains("availability")) config["availability_mode"] = "all";
  return {config_topic(s, component, object), dump(config), true};
}

}  // namespace

std::vector<MqttMessage> discovery_configs(const TopicSettings& s, const std::vector<DiscoveredNode>& nodes) {
  std::vector<MqttMessage> out;
  const std::string status = s.prefix + "/status";
  const Json bus = bus_device(s);
  out.push_back(entity(s, "binary_sensor", "line",
                       {{"name", "Line"},
                        {"state_topic", s.prefix + "/line/state"},
                        {"payload_on", "up"},
                        {"payload_off", "down"},
                        {"device_class", "connectivity"},
                        {"json_attributes_topic", s.prefix + "/line"},
                        {"availability", availability({online(status)})}},
                       bus));
  if (s.commands)
    out.push_back(entity(s, "button", "scan",
                         {{"name", "Check active"},
                          {"command_topic", s.prefix + "/scan/set"},
                          {"payload_press", "{}"},
                          {"availability", availability({online(status), line_up(s)})}},
                         bus));
  for (const DiscoveredNode& n : nodes) {
    const std::string a = hex2(n.address);
    const std::string node = s.prefix + "/node/" + a;
    const Json device = node_device(s, n.address);
    const auto named = s.names.find(n.address);
    const std::string unit = named != s.names.end() ? named->second.unit : "";
    Json reading = {{"name", "Reading"},
                    {"icon", "mdi:counter"},
                    {"json_attributes_topic", node},
                    {"availability", availability({online(status), online(node + "/reading/available")})}};
    // Text cannot go into numeric statistics, so a text reading has no state class or unit and is
    // read from /reading. A number comes from /value, where total_increasing lets Home Assistant
    // take a drop as a counter reset.
    if (n.text_reading) {
      reading["state_topic"] = node + "/reading";
    } else {
      reading["state_topic"] = node + "/value";
      reading["state_class"] = "total_increasing";
      if (!unit.empty()) reading["unit_of_measurement"] = unit;
    }
    out.push_back(entity(s, "sensor", a + "_reading", reading, device));
    // Depends on the service alone, so the last count stays shown while the node is silent.
    Json counts = {{"name", "Counts"},
                   {"icon", "mdi:counter"},
                   {"state_topic", node + "/counts"},
                   {"state_class", "total_increasing"},
                   {"availability", availability({online(status)})}};
    if (!unit.empty()) counts["unit_of_measurement"] = unit;
    out.push_back(entity(s, "sensor", a + "_counts", counts, device));
    out.push_back(entity(s, "binary_sensor", a + "_answered",
                         {{"name", "Answered"},
                          {"state_topic", node + "/answered"},
                          {"payload_on", "ON"},
                          {"payload_off", "OFF"},
                          {"device_class", "connectivity"},
                          {"json_attributes_topic", node},
                          {"availability", availability({online(status), online(node + "/available")})}},
                         device));
    // The entities below write to the line; where commands are off, the node gets just the three
    // above.
    if (!s.commands) continue;
    out.push_back(entity(s, "switch", a + "_relay",
                         {{"name", "Relay"},
                          {"command_topic", node + "/relay/set"},
                          {"payload_on", "on"},
                          {"payload_off", "off"},
                          {"optimistic", true},
                          {"retain", false},
                          {"json_attributes_topic", node + "/relay/attributes"},
                          {"availability", availability({online(status), line_up(s)})}},
                         device));
    out.push_back(entity(s, "button", a + "_reset",
                         {{"name", "Reset counter"},
                          {"command_topic", node + "/reset/set"},
                          {"payload_press", "{}"},
                          {"availability", availability({online(status), line_up(s)})}},
                         device));
  }
  return out;
}

// Names the relay and reset topics even when s.commands is off, so entries left from a run that
// took commands can be found too. The object names repeat those in discovery_configs(): an entity
// added there needs its topic here.
std::vector<std::string> discovery_topics(const TopicSettings& s, int address) {
  const std::string a = hex2(address);
  return {config_topic(s, "sensor", a + "_reading"), config_topic(s, "sensor", a + "_counts"),
          config_topic(s, "binary_sensor", a + "_answered"), config_topic(s, "switch", a + "_relay"),
          config_topic(s, "button", a + "_reset")};
}

std::vector<std::string> bus_discovery_topics(const TopicSettings& s) {
  return {config_topic(s, "binary_sensor", "line"), config_topic(s, "button", "scan")};
}

std::string discovery_subscription(const TopicSettings& s) { return s.discovery + "/+/" + node_id(s) + "/+/config"; }

}  // namespace okavin::service
