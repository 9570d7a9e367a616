#pragma once
// The service's MQTT peers as a site has them: Debian's mosquitto as the broker, started by the test
// on 127.0.0.1 on a free port with a configuration of its own (a password file, access rules, no
// persistence), mosquitto_sub as a subscriber and mosquitto_pub as a client that sends commands,
// and a reader of Home Assistant's discovery that makes of the retained topics what Home Assistant
// makes of them: devices, their entities, each entity's state and availability.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"

namespace okavin::service::testing {

// The users of the test's broker: the service, and a home automation that reads everything and
// sends commands.
inline constexpr const char* kServiceUser = "okavin";
inline constexpr const char* kServicePassword = "service-s3cret";
inline constexpr const char* kHomeUser = "home";
inline constexpr const char* kHomePassword = "home-s3cret";

using okavin::test::free_port;
using Child = okavin::test::ChildProcess;

// A CA and a certificate for `names` (subjectAltName entries) that it signed, made with openssl in
// `dir`: ca.pem, server.pem, server.key; and another CA, other-ca.pem, that signed nothing here.
inline void make_certificates(const std::string& dir, const std::string& names) {
  const std::string script =
      "set -e; cd '" + dir + "'; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
      "openssl req -x509 $k -keyout ca.key -out ca.pem -days 2 -subj /CN=okavin-test-ca;"
      "openssl req -x509 $k -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=okavin-other-ca;"
      "openssl req $k -keyout server.key -out server.csr -subj /CN=127.0.0.1;"
      "printf 'subjectAltName=" + names + "\\n' > san.ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem";
  int status = 0;
  const std::string said = run_collect({"sh", "-c", "{ " + script + "; } 2>&1"}, status);
  EXPECT_EQ(status, 0) << said;
}

class Broker {
 public:
  // With `tls`, its listener speaks TLS only, with a certificate for `names` (ca_file() signed it).
  explicit Broker(bool tls = false, const std::string& names = "IP:127.0.0.1") : port_(free_port()), tls_(tls) {
    const std::string passwords = dir_.path + "/passwords";
    int status = 0;
    run_collect({"mosquitto_passwd", "-b", "-c", passwords, kServiceUser, kServicePassword}, status);
    EXPECT_EQ(status, 0);
    run_collect({"mosquitto_passwd", "-b", passwords, kHomeUser, kHomePassword}, status);
    EXPECT_EQ(status, 0);
    ::chmod(passwords.c_str(), 0600);
    // What the README tells a site to give each user.
    std::ofstream(dir_.path + "/acl") << "user " << kServiceUser << "\n"
                                      << "topic readwrite okavin/#\n"
                                      << "topic readwrite homeassistant/#\n"
                                      << "user " << kHomeUser << "\n"
                                      << "topic read okavin/#\n"
                                      << "topic read homeassistant/#\n"
                                      << "topic write okavin/+/node/+/+/set\n"
                                      << "topic write okavin/+/scan/set\n";
    ::chmod((dir_.path + "/acl").c_str(), 0600);
    const passwd* me = ::getpwuid(::geteuid());
    std::ofstream conf(dir_.path + "/mosquitto.conf");
    if (tls_) {
      make_certificates(dir_.path, names);
      conf << "listener " << port_ << " 127.0.0.1\n"
           << "cafile " << dir_.path << "/ca.pem\ncertfile " << dir_.path << "/server.pem\nkeyfile " << dir_.path
           << "/server.key\n";
    } else {
      conf << "listener " << port_ << " 127.0.0.1\n";
    }
    conf
        << "allow_anonymous false\n"
        << "password_file " << passwords << "\n"
        << "acl_file " << dir_.path << "/acl\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        // Run as root (CI), it would otherwise become the user mosquitto, who cannot read these files.
        << "user " << (me ? me->pw_name : "root") << "\n";
    conf.close();
    start();
  }
  // Started again on the same port, with nothing retained (no persistence): as a broker restarted.
  void start() {
    process_ = std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", dir_.path + "/mosquitto.conf"});
    EXPECT_TRUE(process_->wait_for([](const std::string& t) { return t.find(" running") != std::string::npos; }))
        << process_->text();
  }
  void stop() { process_.reset(); }  // SIGTERM, as a broker is stopped
  int port() const { return port_; }
  bool tls() const { return tls_; }
  std::string ca_file() const { return dir_.path + "/ca.pem"; }
  std::string other_ca_file() const { return dir_.path + "/other-ca.pem"; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The service's options for this broker.
  std::vector<std::string> service_options() const {
    const std::string file = dir_.path + "/service-password";
    std::ofstream(file) << kServicePassword << "\n";
    ::chmod(file.c_str(), 0600);
    return {"--mqtt", address(), "--mqtt-user", kServiceUser, "--mqtt-password-file", file};
  }
  std::string log() { return process_ ? process_->text() : ""; }

 private:
  TempDir dir_;
  int port_;
  bool tls_;
  std::unique_ptr<Child> process_;
};

struct MqttMessageSeen {
  bool retained = false;
  std::string topic, payload;
};

// mosquitto_sub on every topic of the bus and of discovery, as the home user.
class Subscriber {
 public:
  explicit Subscriber(const Broker& broker, std::vector<std::string> topics = {"okavin/#", "homeassistant/#"}) {
    std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                     "-u", kHomeUser, "-P", kHomePassword, "-q", "1", "-F", "%r %t %p"};
    for (const auto& t : topics) argv.insert(argv.end(), {"-t", t});
    if (broker.tls()) argv.insert(argv.end(), {"--cafile", broker.ca_file()});
    process_ = std::make_unique<Child>(argv);
  }
  // Every message so far, in order.
  std::vector<MqttMessageSeen> messages() {
    std::vector<MqttMessageSeen> out;
    const std::string text = process_->text();
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      const auto space = line.find(' ', 2);
      if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || space == std::string::npos) continue;
      out.push_back({line[0] == '1', line.substr(2, space - 2), line.substr(space + 1)});
    }
    return out;
  }
  // The latest payload of each topic (an empty one: the retained message cleared).
  std::map<std::string, std::string> latest() {
    std::map<std::string, std::string> out;
    for (auto& m : messages()) out[m.topic] = m.payload;
    return out;
  }
  template <class Done>
  bool wait_for(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = Steady::now() + limit;
    while (!done(*this)) {
      if (Steady::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::optional<std::string> payload(const std::string& topic) {
    const auto all = latest();
    const auto it = all.find(topic);
    return it == all.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::unique_ptr<Child> process_;
};

// mosquitto_pub as the home user; with `retained`, for the broker to keep.
inline void publish(const Broker& broker, const std::string& topic, const std::string& payload, bool retained = false) {
  int status = 0;
  std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u",
                                   kHomeUser, "-P", kHomePassword, "-q", "1", "-t", topic, "-m", payload};
  if (retained) argv.push_back("-r");
  if (broker.tls()) argv.insert(argv.end(), {"--cafile", broker.ca_file()});
  const std::string said = run_collect(argv, status);
  EXPECT_EQ(status, 0) << said;
}

// What Home Assistant makes of the retained discovery configurations and the topics they name.
struct HaEntity {
  std::string component, unique_id, name;
  Json config;
  bool available = false;
  std::optional<std::string> state;  // none: unknown
};
struct HaDevice {
  std::string name;
  std::vector<HaEntity> entities;
  const HaEntity* entity(const std::string& name) const {
    for (const auto& e : entities)
      if (e.name == name) return &e;
    return nullptr;
  }
};

// Devices by their first identifier. `problems` gathers every configuration Home Assistant would
// refuse or read otherwise than meant: not JSON, a key missing, a topic of the wrong kind.
inline std::map<std::string, HaDevice> home_assistant_view(const std::map<std::string, std::string>& latest,
                                                           std::vector<std::string>& problems,
                                                           const std::string& prefix = "homeassistant") {
  std::map<std::string, HaDevice> devices;
  auto value = [&](const std::string& topic) -> std::optional<std::string> {
    const auto it = latest.find(topic);
    return it == latest.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (const auto& [topic, payload] : latest) {
    if (topic.rfind(prefix + "/", 0) != 0 || payload.empty()) continue;
    const auto at = [&](std::size_t part) {
      std::size_t from = 0;
      for (std::size_t i = 0; i < part; ++i) from = topic.find('/', from) + 1;
      return topic.substr(from, topic.find('/', from) - from);
    };
    HaEntity e;
    e.component = at(1);
    e.config = Json::parse(payload, nullptr, false);
    auto problem = [&](const std::string& why) { problems.push_back(topic + ": " + why); };
    if (!e.config.is_object()) {
      problem("not a JSON object");
      continue;
    }
    for (const char* key : {"unique_id", "name"})
      if (!e.config[key].is_string()) problem(std::string("no ") + key);
    const Json& device = e.config["device"];
    if (!device["identifiers"].is_array() || device["identifiers"].empty() || !device["name"].is_string()) {
      problem("no device with identifiers and a name");
      continue;
    }
    const bool reads = e.component == "sensor" || e.component == "binary_sensor";
    const bool writes = e.component == "switch" || e.component == "button";
    if (!reads && !writes) problem("no such component");
    if (reads && !e.config["state_topic"].is_string()) problem("no state_topic");
    if (writes && !e.config["command_topic"].is_string()) problem("no command_topic");
    if (e.config.contains("state_class") && e.config["state_class"] != "total_increasing" &&
        e.config["state_class"] != "measurement")
      problem("a state_class Home Assistant has not");
    if (e.config.contains("default_entity_id") &&
        !std::regex_match(e.config.value("default_entity_id", ""), std::regex(e.component + R"(\.[a-z0-9_]+)")))
      problem("a default_entity_id that is no entity id of its component");
    e.unique_id = e.config.value("unique_id", "");
    e.name = e.config.value("name", "");
    // Availability, as availability_mode all reads it: every topic's latest says available.
    e.available = true;
    for (const Json& a : e.config.value("availability", Json::array())) {
      if (!a["topic"].is_string()) {
        problem("an availability without its topic");
        continue;
      }
      const auto said = value(a["topic"]);
      e.available = e.available && said && *said == a.value("payload_available", "online");
    }
    if (e.config.value("availability_mode", "latest") != "all" && e.config.contains("availability"))
      problem("availability_mode is not all");
    if (reads) {
      const auto raw = value(e.config["state_topic"]);
      if (e.component == "sensor") {
        e.state = raw;
        if (raw && e.config.contains("state_class") && raw->find_first_not_of("0123456789.-") != std::string::npos)
          problem("a numeric sensor's state is not a number: " + *raw);
      } else if (raw && *raw == e.config.value("payload_on", "ON")) {
        e.state = "on";
      } else if (raw && *raw == e.config.value("payload_off", "OFF")) {
        e.state = "off";
      }
    }
    HaDevice& d = devices[device["identifiers"][0].get<std::string>()];
    d.name = device["name"];
    d.entities.push_back(std::move(e));
  }
  return devices;
}

}  // namespace okavin::service::testing
