// okavin serve on a real broker: Debian's mosquitto with a password file and access rules, the
// service on the demo bus or in front of okavin-nodes, and a subscriber that reads the discovery
// topics as Home Assistant does. The nodes show up as devices whose states follow the bus, a relay
// switched from MQTT reaches the wire, a command is refused while commands are off, the broker can
// go away and come back, and a service killed is told offline by its will.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "e2e/monitor_bytes.hpp"
#include "mqtt_peers.hpp"
#include "support/realtime.hpp"
#include "protocol/frame.hpp"
#include "serve_process.hpp"
#include "protocol/hex.hpp"

namespace okavin::service::testing {
namespace {

struct MqttService {
  // The broker's options first: those in `args` come after them, and the last one given counts.
  MqttService(const Broker& broker, const std::vector<std::string>& args) {
    std::vector<std::string> all = broker.service_options();
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--http", "127.0.0.1:0", "--token-file", dir.path + "/token"});
    process = std::make_unique<ServeProcess>(all);
  }
  TempDir dir;
  std::unique_ptr<ServeProcess> process;
};

std::string names_file(const TempDir& dir) {
  const std::string path = dir.path + "/names";
  std::ofstream(path) << "08 \"Boiler room\" kWh\n0d gate\n";
  return path;
}

struct MqttBroker : okavin::test::RealTime<MqttBroker> {};

// Every polled node is a device with its entities, available where what the bus says of it stands,
// its state what the bus says; the object of each node comes with every pass.
TEST_F(MqttBroker, HomeAssistantSeesEveryPolledNodeAndItsStatesFollowTheBus) {
  Broker broker;
  Subscriber home(broker);
  TempDir names;
  MqttService s(broker, {"--demo", "--poll", "8", "--scan-every", "0", "--mqtt-discovery", "--mqtt-commands",
                         "--names", names_file(names)});
  ASSERT_GT(s.process->port(), 0) << s.process->log();
  ASSERT_TRUE(s.process->log_has("mqtt: connected to " + broker.address() + " as okavin/demo")) << s.process->log();
  EXPECT_EQ(s.process->log().find(kServicePassword), std::string::npos) << "the password is never logged";

  // 08 to 0c answer on the demo bus, 0d to 10 do not.
  std::map<std::string, HaDevice> devices;
  std::vector<std::string> problems;
  const bool settled = home.wait_for([&](Subscriber& sub) {
    problems.clear();
    devices = home_assistant_view(sub.latest(), problems);
    if (devices.size() != 10) return false;
    for (int a = 8; a <= 0x10; ++a) {
      const auto d = devices.find("okavin_demo_" + hex2(a));
      if (d == devices.end() || !d->second.entity("Answered") || !d->second.entity("Answered")->state) return false;
      if (a <= 0x0c && !d->second.entity("Reading")->available) return false;
    }
    return true;
  });
  ASSERT_TRUE(settled) << home.messages().size() << " messages; " << s.process->log();
  EXPECT_TRUE(problems.empty()) << problems.front();

  const HaDevice& bus = devices.at("okavin_demo");
  EXPECT_EQ(bus.entity("Line")->state, "on");
  EXPECT_TRUE(bus.entity("Check active")->available);
  for (int a = 8; a <= 0x10; ++a) {
    const std::string node = hex2(a);
    SCOPED_TRACE(node);
    const HaDevice& d = devices.at("okavin_demo_" + node);
    EXPECT_EQ(d.name, a == 8 ? "Boiler room" : a == 0x0d ? "gate" : "node " + node);
    std::set<std::string> names;
    for (const auto& e : d.entities) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"Answered", "Counts", "Reading", "Relay", "Reset counter"}));
    const HaEntity& answered = *d.entity("Answered");
    const HaEntity& reading = *d.entity("Reading");
    EXPECT_TRUE(answered.available);
    const auto json = Json::parse(*home.payload("okavin/demo/node/" + node));
    if (a <= 0x0c) {
      EXPECT_EQ(answered.state, "on");
      ASSERT_TRUE(reading.state);
      EXPECT_EQ(reading.config["state_class"], "total_increasing");
      EXPECT_EQ(json["state"], "answered");
    } else {
      EXPECT_EQ(answered.state, "off");
      EXPECT_FALSE(reading.available) << "no reading stands for a node that does not answer";
      EXPECT_EQ(json["state"], "no_answer");
    }
    EXPECT_TRUE(d.entity("Relay")->available);
    EXPECT_EQ(d.entity("Relay")->config["optimistic"], true);
  }
  EXPECT_EQ(devices.at("okavin_demo_08").entity("Reading")->config["unit_of_measurement"], "kWh");

  // The readings as the API has them are the ones published: node 08's counts up, pass after pass,
  // and its object comes with each.
  auto times = [&] {
    std::vector<std::string> t;
    for (const auto& m : home.messages())
      if (m.topic == "okavin/demo/node/08") t.push_back(Json::parse(m.payload)["time"]);
    return t;
  };
  const std::size_t before = times().size();
  ASSERT_TRUE(home.wait_for([&](Subscriber&) { return times().size() >= before + 3; })) << times().size();
  const auto seen = times();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << "a pass each, in order";
  const Json api = curl(s.process->port(), "GET", "/api/v1/readings").json();
  long latest_api = 0;
  for (const auto& n : api["nodes"])
    if (n["address"] == 8 && n["reading"].is_string()) latest_api = std::stol(n["reading"].get<std::string>());
  ASSERT_TRUE(home.wait_for([&](Subscriber& sub) {
    const auto value = sub.payload("okavin/demo/node/08/value");
    return value && std::stol(*value) >= latest_api;
  })) << latest_api;
  const long published = std::stol(*home.payload("okavin/demo/node/08/counts"));
  EXPECT_GT(published, 0);
  const std::string metrics = curl(s.process->port(), "GET", "/metrics").body;
  // The counts published are the metrics' own: what a scrape after them says, or more by now.
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(metrics, counted, std::regex(R"(okavin_counts_total\{address="08"\} (\d+))")));
  EXPECT_GE(std::stol(counted[1]), published);
  for (const char* series : {"okavin_node_info{address=\"08\",name=\"Boiler room\",unit=\"kWh\"} 1\n",
                             "okavin_mqtt_connected 1\n", "okavin_mqtt_dropped_total 0\n"})
    EXPECT_NE(metrics.find(series), std::string::npos) << series;

  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0) << s.process->log();
  EXPECT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/demo/status") == "offline"; }));
}

// A relay set from MQTT goes through the queue onto the wire, and its verdict comes back on the
// result topic as the command's object; a payload the API would refuse reaches nothing.
TEST_F(MqttBroker, ARelaySetReachesTheWireAndItsResultIsPublished) {
  Broker broker;
  Nodes nodes({"--nodes", "5,1b"});
  ASSERT_FALSE(nodes.path.empty());
  Subscriber home(broker, {"okavin/+/node/+/+/result", "okavin/+/status"});
  MqttService s(broker, {"--com1", nodes.path, "--scan-every", "0", "--mqtt-commands", "--bus-name", "hall"});
  ASSERT_TRUE(s.process->log_has("line up")) << s.process->log();
  ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/hall/status") == "online"; }))
      << s.process->log();

  publish(broker, "okavin/hall/node/1b/relay/set", "up");
  ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/hall/node/1b/relay/result"); }));
  // The API's own refusal of that state.
  const Json refused = Json::parse(*home.payload("okavin/hall/node/1b/relay/result"));
  EXPECT_EQ(refused["error"].get<std::string>().rfind("\"state\" must be on or off", 0), 0u) << refused;
  EXPECT_EQ(okavin::e2e::heard_bytes(nodes.monitor()), "02 02 20 00 03 23 ") << "only the start-up frame";

  publish(broker, "okavin/hall/node/1b/relay/set", "on");
  Json result;
  ASSERT_TRUE(home.wait_for([&](Subscriber& sub) {
    const auto p = sub.payload("okavin/hall/node/1b/relay/result");
    if (!p) return false;
    result = Json::parse(*p);
    return result.contains("command");
  })) << s.process->log();
  EXPECT_EQ(result["command"], "relay");
  EXPECT_EQ(result["address"], 27);
  EXPECT_EQ(result["relay"], "on");
  EXPECT_TRUE(result["answered"] == true || result["judged"] == false) << result.dump();
  // The relay frame and its probe, once per look.
  std::string expected = "02 02 20 00 03 23 ";
  for (int look = 0; look < result.value("looks", 1); ++look)
    expected += monitor_text(node_frame(0x1b, kRelayOn)) + monitor_text(node_frame(0x1b, kPoll));
  EXPECT_EQ(okavin::e2e::heard_bytes(nodes.monitor()), expected);
  EXPECT_NE(s.process->log().find("relay 1b: answered"), std::string::npos) << s.process->log();
}

// Without --mqtt-commands a command is answered with the refusal and nothing goes on the line, and
// Home Assistant is offered no switch and no button.
TEST_F(MqttBroker, ACommandIsRefusedWhileCommandsAreOff) {
  Broker broker;
  Nodes nodes({"--nodes", "5,1b"});
  ASSERT_FALSE(nodes.path.empty());
  Subscriber home(broker);
  MqttService s(broker, {"--com1", nodes.path, "--scan-every", "0", "--poll", "5", "--mqtt-discovery",
                         "--bus-name", "hall"});
  ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/hall/node/05/state") == "answered"; }))
      << s.process->log();
  publish(broker, "okavin/hall/node/05/relay/set", "on");
  ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/hall/node/05/relay/result"); }));
  EXPECT_NE(home.payload("okavin/hall/node/05/relay/result")->find("--mqtt-commands"), std::string::npos);
  const std::string relay_frame = monitor_text(node_frame(5, kRelayOn));
  EXPECT_EQ(okavin::e2e::heard_bytes(nodes.monitor()).find(relay_frame), std::string::npos);
  for (const auto& [topic, payload] : home.latest()) {
    EXPECT_EQ(topic.find("homeassistant/switch/"), std::string::npos) << topic;
    EXPECT_EQ(topic.find("homeassistant/button/"), std::string::npos) << topic;
  }
}

// The broker goes away: the bus goes on as it was, and once the broker is back (having lost every
// retained message) the service connects again and publishes all it holds again. Killed, the
// service is told offline by its will.
TEST_F(MqttBroker, TheBrokerAwayAndBackAndTheServiceKilled) {
  Broker broker;
  MqttService s(broker, {"--demo", "--poll", "1", "--scan-every", "0", "--mqtt-discovery"});
  const int port = s.process->port();
  ASSERT_TRUE(s.process->log_has("mqtt: connected")) << s.process->log();
  {
    Subscriber home(broker);
    ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/demo/node/09/state") == "answered"; }));
  }
  broker.stop();
  ASSERT_TRUE(s.process->log_has("mqtt: lost " + broker.address())) << s.process->log();
  // Passes go on while the broker is away: the readings the API serves keep coming.
  auto pass_time = [&] { return curl(port, "GET", "/api/v1/readings").json()["nodes"][0]["time"]; };
  const Json away = pass_time();
  std::set<std::string> times;
  for (int i = 0; i < 100 && times.size() < 3; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    times.insert(pass_time().get<std::string>());
  EXPECT_GE(times.size(), 3u) << away;

  broker.start();
  ASSERT_TRUE(s.process->log_has("mqtt: connected", std::chrono::seconds(40))) << s.process->log();
  Subscriber after(broker);
  std::vector<std::string> problems;
  ASSERT_TRUE(after.wait_for([&](Subscriber& sub) {
    problems.clear();
    const auto devices = home_assistant_view(sub.latest(), problems);
    return devices.size() == 10 && sub.payload("okavin/demo/status") == "online" &&
           sub.payload("okavin/demo/line/state") == "up";
  })) << after.messages().size();
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Retained, not a backlog: each topic once to a newcomer, however many passes were missed.
  std::map<std::string, int> retained;
  for (const auto& m : after.messages())
    if (m.retained) ++retained[m.topic];
  for (const auto& [topic, n] : retained) EXPECT_EQ(n, 1) << topic;

  ::kill(s.process->pid(), SIGKILL);
  EXPECT_TRUE(after.wait_for([](Subscriber& sub) { return sub.payload("okavin/demo/status") == "offline"; }));
}

// TLS: the broker's certificate is checked against the CA given, its host name included; a broker
// whose certificate another CA signed is not connected to, and the password never reaches it.
TEST_F(MqttBroker, TlsChecksTheBrokersCertificate) {
  Broker broker(true);
  Subscriber home(broker, {"okavin/+/status"});
  MqttService good(broker, {"--demo", "--scan-every", "0", "--mqtt-tls-ca", broker.ca_file()});
  ASSERT_TRUE(good.process->log_has("mqtt: connected to " + broker.address())) << good.process->log();
  EXPECT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/demo/status") == "online"; }));
  EXPECT_EQ(good.process->log().find("in clear"), std::string::npos);

  // Signed by another CA; and signed by the CA given, but for another name than the one connected
  // to (a name, not "localhost": that may be ::1 first, where no broker listens).
  Broker renamed(true, "DNS:broker.invalid");
  Subscriber renamed_home(renamed, {"okavin/+/status"});
  const struct {
    const char* bus;
    std::string ca;
    const Broker& at;
    Subscriber& watching;
  } refused[] = {{"other_ca", broker.other_ca_file(), broker, home}, {"by_name", renamed.ca_file(), renamed, renamed_home}};
  for (const auto& c : refused) {
    MqttService wrong(c.at, {"--demo", "--scan-every", "0", "--bus-name", c.bus, "--mqtt-tls-ca", c.ca});
    ASSERT_TRUE(wrong.process->log_has("certificate verify failed")) << wrong.process->log();
    EXPECT_EQ(wrong.process->log().find("mqtt: connected"), std::string::npos) << wrong.process->log();
    EXPECT_FALSE(c.watching.payload(std::string("okavin/") + c.bus + "/status"));
  }
}

// A password the broker refuses is told with the broker's reason, never itself, and tried again later.
TEST_F(MqttBroker, APasswordTheBrokerRefusesIsToldWithItsReason) {
  Broker broker;
  TempDir dir;
  const std::string file = dir.path + "/wrong";
  std::ofstream(file) << "not-the-password\n";
  ::chmod(file.c_str(), 0600);
  MqttService s(broker, {"--demo", "--scan-every", "0", "--mqtt-password-file", file});
  ASSERT_TRUE(s.process->log_has("mqtt: cannot reach " + broker.address() + ": the broker refused: ")) << s.process->log();
  EXPECT_NE(s.process->log().find("not authorised"), std::string::npos) << s.process->log();
  EXPECT_EQ(s.process->log().find("not-the-password"), std::string::npos);
  EXPECT_EQ(s.process->log().find("mqtt: connected"), std::string::npos);
}

// What a run before left retained is cleared where this run does not hold it: the entities of nodes
// no longer polled, and the switches of a run that took commands.
TEST_F(MqttBroker, EntitiesOfNodesThatLeftThePollListAreRemoved) {
  Broker broker;
  {
    MqttService first(broker, {"--demo", "--poll", "1", "--scan-every", "0", "--mqtt-discovery", "--mqtt-commands"});
    Subscriber home(broker);
    ASSERT_TRUE(home.wait_for([](Subscriber& sub) { return sub.payload("okavin/demo/node/09/state") == "answered"; }))
        << first.process->log();
  }
  MqttService second(broker, {"--demo", "--poll", "5", "--scan-every", "0", "--mqtt-discovery"});
  ASSERT_TRUE(second.process->log_has("mqtt: connected")) << second.process->log();
  auto kept = [&](Subscriber& sub) {
    std::set<std::string> configs;
    for (const auto& [topic, payload] : sub.latest())
      if (!payload.empty() && topic.rfind("homeassistant/", 0) == 0) configs.insert(topic);
    return configs;
  };
  std::vector<std::string> problems;
  std::map<std::string, HaDevice> devices;
  // A newcomer sees what the broker kept and then what the second run cleared: the nodes 05 to 0d
  // only, and no switch.
  Subscriber late(broker);
  ASSERT_TRUE(late.wait_for([&](Subscriber& sub) {
    problems.clear();
    devices = home_assistant_view(sub.latest(), problems);
    return devices.size() == 10 && kept(sub).size() == 1 + 9 * 3 && sub.payload("okavin/demo/node/0d/state");
  })) << kept(late).size() << " configurations; " << second.process->log();
  for (int a = 5; a <= 0x0d; ++a) EXPECT_TRUE(devices.count("okavin_demo_" + hex2(a))) << a;
  for (const auto& [topic, payload] : late.latest())
    for (const char* gone : {"okavin/demo/node/01", "okavin/demo/node/04/", "/switch/", "/button/"})
      EXPECT_TRUE(topic.find(gone) == std::string::npos || payload.empty()) << topic;
}

}  // namespace
}  // namespace okavin::service::testing
