#pragma once
// What the bus is, as MQTT topics under the service's prefix (okavin/BUS): the line, the last Check
// active, and for each polled node its object, its state, its reading (only where the verdict
// stands), the number where the reading is digits, its counts and whether it answered, each with
// the availability that says whether it can be believed now. Pure: the bus master's events go in,
// the retained messages they change come out; the client that sends them is elsewhere.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/bus_events.hpp"
#include "service/node_names.hpp"

namespace okavin::service {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = true;
};

struct TopicSettings {
  std::string prefix;      // okavin/BUS
  std::string bus;         // BUS, as discovery's identifiers take it: [A-Za-z0-9_-]
  std::string device;      // the device the line is on, and its rate
  int baud = 9600;
  std::vector<int> polled;  // the nodes the pollers show, in order
  NodeNames names;
  bool commands = false;   // the switch and the buttons are offered
  std::string discovery;   // Home Assistant's discovery prefix; empty: none
  // What okavin_counts_total has added up for a node (none before its first reading): the counts
  // published are the metrics' own.
  std::function<std::optional<double>(int address)> counts;
};

// The nine nodes that Polling data from each start shows.
std::vector<int> polled_nodes(const std::vector<int>& starts);
// A topic level or identifier made of a device's short name: its last part, each character other
// than [A-Za-z0-9_-] made "_" ("/dev/ttyUSB0" -> "ttyUSB0", "tcp:busbox:2001" -> "busbox_2001").
std::string bus_name_of(const std::string& device);

class BusTopics {
 public:
  explicit BusTopics(TopicSettings settings);
  // The retained messages the event changes (the same topic may come again with the same payload:
  // the outbox sends only what changed).
  std::vector<MqttMessage> line(bool up, const std::string& reason);
  std::vector<MqttMessage> pass(const PassResult& pass);
  std::vector<MqttMessage> verdict(const VerdictEvent& verdict);
  // Every retained message as things stand, discovery's configurations first.
  std::vector<MqttMessage> all() const;
  // True for a topic that this service's messages hold now (a retained one found of another
  // run's, that it does not, is cleared).
  bool holds(const std::string& topic) const;
  // The topics a node of another run may have left retained under PREFIX/node/xx.
  std::vector<std::string> node_topics(int address) const;
  const TopicSettings& settings() const { return s_; }

 private:
  // NOLINTNEXTLINE(bugprone-exception-escape): its moves are the JSON value's, which are noexcept
  struct Node {
    std::optional<PolledNode> last;  // none before its first pass
    bool text_reading = false;       // its last reading was not six digits
    std::optional<std::string> relay_sent;
    Json relay_result;
  };
  std::vector<MqttMessage> node_messages(int address) const;
  std::vector<MqttMessage> discovery_messages() const;
  std::string node_topic(int address, const std::string& leaf = {}) const;

  TopicSettings s_;
  std::map<int, Node> nodes_;
  bool up_ = false;
  std::string reason_ = "not opened yet";
  Json scan_;
  std::set<std::string> topics_;  // every topic all() gives
};

}  // namespace okavin::service
