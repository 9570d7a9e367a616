// The bus as MQTT topics: what each kind of verdict publishes and what it leaves alone, the line
// going down, the counts, and the discovery that Home Assistant reads, with the keys it needs.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocol/hex.hpp"
#include "service/ha_discovery.hpp"
#include "polled_nodes.hpp"
#include "service/mqtt_topics.hpp"

namespace okavin::service::testing {
namespace {

TopicSettings settings(bool commands = true) {
  TopicSettings s;
  s.prefix = "okavin/bus1";
  s.bus = "bus1";
  s.device = "/dev/ttyUSB0";
  s.polled = polled_nodes({0x1a});
  s.names = {{0x1b, {"Boiler room", "kWh"}}};
  s.commands = commands;
  s.discovery = "homeassistant";
  return s;
}

// The latest payload of each topic, as a subscriber ends up with them.
std::map<std::string, std::string> latest(const std::vector<MqttMessage>& messages,
                                          std::map<std::string, std::string> into = {}) {
  for (const auto& m : messages) into[m.topic] = m.payload;
  return into;
}

TEST(MqttTopics, EachVerdictPublishesWhatStandsAndNothingElse) {
  BusTopics topics(settings());
  const auto got = latest(topics.pass(pass_of({answered_node(0x1a, "000123"), answered_node(0x1b, "12AB56"),
                                               answered_node(0x1c, std::nullopt), silent_node(0x1d), unjudged_node(0x1e)})));
  const struct {
    const char* node;
    const char* state;
    const char* available;
    const char* reading_available;
    const char* answered;  // null: not published
    const char* reading;
    const char* value;
  } cases[] = {
      {"1a", "answered", "online", "online", "ON", "000123", "123"},
      {"1b", "answered", "online", "online", "ON", "12AB56", nullptr},  // not six digits: no number
      {"1c", "answered", "online", "offline", "ON", nullptr, nullptr},  // its reading did not come in clean
      {"1d", "no_answer", "online", "offline", "OFF", nullptr, nullptr},
      {"1e", "not_judged", "offline", "offline", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string node = std::string("okavin/bus1/node/") + c.node;
    auto at = [&](const std::string& leaf) {
      const auto it = got.find(node + "/" + leaf);
      return it == got.end() ? std::optional<std::string>() : it->second;
    };
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    EXPECT_EQ(at("state"), c.state) << c.node;
    EXPECT_EQ(at("available"), c.available) << c.node;
    EXPECT_EQ(at("reading/available"), c.reading_available) << c.node;
    EXPECT_EQ(at("answered"), opt(c.answered)) << c.node;
    EXPECT_EQ(at("reading"), opt(c.reading)) << c.node;
    EXPECT_EQ(at("value"), opt(c.value)) << c.node;
    const Json j = Json::parse(got.at(node));
    EXPECT_EQ(hex2(j["address"].get<int>()), c.node);
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["reading"].is_null(), c.reading == nullptr) << c.node;
  }
  EXPECT_EQ(Json::parse(got.at("okavin/bus1/node/1b"))["name"], "Boiler room");
  EXPECT_EQ(Json::parse(got.at("okavin/bus1/node/1e"))["reason"], "bytes came in while the probe went out");
}

// A not-judged pass after a good one takes nothing back but the availability: the last reading
// stays retained for a newcomer, marked as not to be believed now.
TEST(MqttTopics, WhatDoesNotStandKeepsTheLastReadingUnavailable) {
  BusTopics topics(settings());
  auto got = latest(topics.pass(pass_of({answered_node(0x1a, "000100")})));
  got = latest(topics.pass(pass_of({unjudged_node(0x1a)})), got);
  EXPECT_EQ(got["okavin/bus1/node/1a/reading"], "000100");
  EXPECT_EQ(got["okavin/bus1/node/1a/answered"], "ON");
  EXPECT_EQ(got["okavin/bus1/node/1a/available"], "offline");
  EXPECT_EQ(got["okavin/bus1/node/1a/reading/available"], "offline");

  // The line down: every node polled is stale, the line says why.
  got = latest(topics.pass(pass_of({answered_node(0x1a, "000101"), silent_node(0x1b)})), got);
  got = latest(topics.line(false, "the device went away"), got);
  for (const char* node : {"1a", "1b"}) {
    const std::string n = std::string("okavin/bus1/node/") + node;
    EXPECT_EQ(got[n + "/state"], "stale") << node;
    EXPECT_EQ(got[n + "/available"], "offline") << node;
    EXPECT_EQ(Json::parse(got[n])["stale"], true) << node;
  }
  EXPECT_EQ(got["okavin/bus1/node/1a/reading"], "000101");
  EXPECT_EQ(got["okavin/bus1/line/state"], "down");
  EXPECT_EQ(Json::parse(got["okavin/bus1/line"])["reason"], "the device went away");
  // Nodes never polled yet are not believed either.
  EXPECT_EQ(got["okavin/bus1/node/22/available"], "offline");
}

// The counts published are the metrics' own (okavin_counts_total, which goes on across presets and
// restarts): none before the metrics have one, then what they hold as each pass is published.
TEST(MqttTopics, TheCountsAreTheMetricsOwn) {
  std::map<int, double> metrics;
  TopicSettings s = settings();
  s.counts = [&metrics](int address) {
    const auto it = metrics.find(address);
    return it == metrics.end() ? std::nullopt : std::optional<double>(it->second);
  };
  BusTopics topics(s);
  auto got = latest(topics.pass(pass_of({answered_node(0x1a, "000010")})));
  EXPECT_FALSE(got.count("okavin/bus1/node/1a/counts"));
  EXPECT_TRUE(Json::parse(got["okavin/bus1/node/1a"])["counts"].is_null());
  metrics[0x1a] = 1234;
  got = latest(topics.pass(pass_of({answered_node(0x1a, "000015")})), got);
  EXPECT_EQ(got["okavin/bus1/node/1a/counts"], "1234");
  EXPECT_EQ(Json::parse(got["okavin/bus1/node/1a"])["counts"], 1234);
}

// The keys Home Assistant reads for each kind of entity, as its discovery takes a configuration.
void expect_entity(const std::string& topic, const Json& config) {
  SCOPED_TRACE(topic);
  const std::string component = topic.substr(topic.find('/') + 1, topic.find('/', topic.find('/') + 1) - topic.find('/') - 1);
  ASSERT_TRUE(config.is_object());
  EXPECT_TRUE(config["name"].is_string());
  EXPECT_TRUE(config["unique_id"].is_string());
  EXPECT_TRUE(config["device"]["identifiers"].is_array() && !config["device"]["identifiers"].empty());
  EXPECT_TRUE(config["device"]["name"].is_string());
  EXPECT_EQ(config["origin"]["name"], "okavin");
  ASSERT_TRUE(config["availability"].is_array());
  EXPECT_EQ(config["availability"][0]["topic"], "okavin/bus1/status");
  EXPECT_EQ(config["availability_mode"], "all");
  if (component == "sensor" || component == "binary_sensor") {
    EXPECT_TRUE(config["state_topic"].is_string());
    EXPECT_FALSE(config.contains("command_topic"));
  } else {
    ASSERT_TRUE(component == "switch" || component == "button") << component;
    EXPECT_TRUE(config["command_topic"].is_string());
    EXPECT_TRUE(config.contains(component == "switch" ? "payload_on" : "payload_press"));
  }
}

TEST(MqttDiscovery, ADeviceForTheBusAndEachNodeWithItsEntities) {
  BusTopics topics(settings());
  std::map<std::string, Json> configs;
  for (const auto& m : topics.all())
    if (m.topic.rfind("homeassistant/", 0) == 0) configs[m.topic] = Json::parse(m.payload);
  // The bus's line and Check active, and five entities for each of the nine nodes.
  ASSERT_EQ(configs.size(), 2u + 9 * 5);
  std::set<std::string> ids;
  for (const auto& [topic, config] : configs) {
    expect_entity(topic, config);
    EXPECT_TRUE(ids.insert(config["unique_id"]).second) << topic;
    EXPECT_TRUE(topics.holds(topic));
  }
  const Json& reading = configs.at("homeassistant/sensor/okavin_bus1/1b_reading/config");
  EXPECT_EQ(reading["device"]["name"], "Boiler room");
  EXPECT_EQ(reading["device"]["identifiers"], Json::array({"okavin_bus1_1b"}));
  EXPECT_EQ(reading["device"]["via_device"], "okavin_bus1");
  EXPECT_EQ(reading["default_entity_id"], "sensor.okavin_bus1_1b_reading");
  EXPECT_EQ(reading["unit_of_measurement"], "kWh");
  EXPECT_EQ(reading["state_class"], "total_increasing");
  EXPECT_EQ(reading["state_topic"], "okavin/bus1/node/1b/value");
  EXPECT_EQ(reading["availability"][1]["topic"], "okavin/bus1/node/1b/reading/available");
  EXPECT_EQ(configs.at("homeassistant/sensor/okavin_bus1/1c_reading/config")["device"]["name"], "node 1c");
  const Json& relay = configs.at("homeassistant/switch/okavin_bus1/1b_relay/config");
  EXPECT_EQ(relay["optimistic"], true);
  EXPECT_EQ(relay["command_topic"], "okavin/bus1/node/1b/relay/set");
  EXPECT_EQ(relay["json_attributes_topic"], "okavin/bus1/node/1b/relay/attributes");

  // A reading that is not six digits makes its sensor one of text, which no state class fits.
  const auto changed = topics.pass(pass_of({answered_node(0x1b, "12AB56")}));
  const auto config = latest(changed).at("homeassistant/sensor/okavin_bus1/1b_reading/config");
  const Json text = Json::parse(config);
  EXPECT_EQ(text["state_topic"], "okavin/bus1/node/1b/reading");
  EXPECT_FALSE(text.contains("state_class"));
  EXPECT_FALSE(text.contains("unit_of_measurement"));
}

TEST(MqttDiscovery, WithoutCommandsNoSwitchNorButtonIsOffered) {
  BusTopics topics(settings(false));
  for (const auto& m : topics.all()) {
    EXPECT_EQ(m.topic.find("/switch/"), std::string::npos) << m.topic;
    EXPECT_EQ(m.topic.find("/button/"), std::string::npos) << m.topic;
  }
  // Left by a run with commands: not this run's, so cleared when found.
  EXPECT_FALSE(topics.holds("homeassistant/switch/okavin_bus1/1b_relay/config"));
  EXPECT_TRUE(topics.holds("homeassistant/sensor/okavin_bus1/1b_reading/config"));
  EXPECT_FALSE(topics.holds("homeassistant/sensor/okavin_bus1/40_reading/config"));
}

TEST(MqttTopics, TheBusNameFromTheDevice) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_A50-if00-port0", "usb-FTDI_FT232R_A50-if00-port0"},
      {"tcp:busbox:2001", "busbox_2001"},
      {"rfc2217:[2001:db8::7]:2000", "2001_db8_7_2000"},
      {"demo", "demo"},
      {"/dev/", "bus"},
  };
  for (const auto& [device, name] : cases) EXPECT_EQ(bus_name_of(device), name) << device;
}

}  // namespace
}  // namespace okavin::service::testing
