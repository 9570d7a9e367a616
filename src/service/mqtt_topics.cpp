/*
 * Keeps the last known state of the line, the scan and each node, and turns it into retained
 * messages. line(), pass() and verdict() each update that state first, then return the messages
 * made from it; all() gives the whole state at once. Unchanged messages are returned too, as the
 * outbox leaves out what the broker already has. Nothing here locks, so the calls must come from
 * one thread at a time.
 */
#include "service/mqtt_topics.hpp"

#include "protocol/hex.hpp"
#include "service/ha_discovery.hpp"

namespace okavin::service {
namespace {

// The order matters: a stale node may still carry an old answer, and one not judged has none to
// report.
const char* state_of(const PolledNode& n) {
  if (n.stale) return "stale";
  if (!n.judged) return "not_judged";
  return n.answered.value_or(false) ? "answered" : "no_answer";
}

const char* online(bool yes) { return yes ? "online" : "offline"; }

}  // namespace

// Each start stands for nine addresses in a row, wrapping after ff: fc gives fc, fd, fe, ff, 00,
// 01, 02, 03 and 04.
std::vector<int> polled_nodes(const std::vector<int>& starts) {
  std::vector<int> out;
  for (int start : starts)
    for (int i = 0; i < 9; ++i) out.push_back((start + i) & 0xFF);
  return out;
}

// Makes a name that fits in one topic level: /dev/ttyUSB0 gives ttyUSB0, and tcp:host.lan:4001
// gives host_lan_4001. A run of other characters becomes one underscore, with none at the start,
// and a name with nothing left becomes bus.
std::string bus_name_of(const std::string& device) {
  std::string name = device.substr(device.rfind('/') == std::string::npos ? 0 : device.rfind('/') + 1);
  for (const char* prefix : {"tcp:", "rfc2217:"})
    if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
  std::string out;
  for (char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (fits) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "bus" : out.substr(0, 64);
}

BusTopics::BusTopics(TopicSettings settings) : s_(std::move(settings)) {
  // The nodes must exist before all() walks them. As none has been polled yet, all() gives only
  // some of their topics, so node_topics() adds the rest.
  for (int a : s_.polled) nodes_[a];
  for (const MqttMessage& m : all()) topics_.insert(m.topic);
  for (int a : s_.polled)
    for (const std::string& t : node_topics(a)) topics_.insert(t);
}

std::string BusTopics::node_topic(int address, const std::string& leaf) const {
  return s_.prefix + "/node/" + hex2(address) + (leaf.empty() ? "" : "/" + leaf);
}

std::vector<std::string> BusTopics::node_topics(int address) const {
  std::vector<std::string> out = {node_topic(address)};
  for (const char* leaf : {"state", "available", "reading", "reading/available", "value", "counts", "answered",
                           "relay/attributes"})
    out.push_back(node_topic(address, leaf));
  return out;
}

// The address must be in nodes_, or at() throws.
std::vector<MqttMessage> BusTopics::node_messages(int address) const {
  const Node& node = nodes_.at(address);
  std::vector<MqttMessage> out;
  if (s_.commands && !s_.discovery.empty()) {
    Json relay = {{"read_back", false},
                  {"why", "a node's relay cannot be read back: this switch shows the last state sent to it"},
                  {"last_sent", node.relay_sent ? Json(*node.relay_sent) : Json(nullptr)},
                  {"last_result", node.relay_result}};
    out.push_back({node_topic(address, "relay/attributes"), dump(relay)});
  }
  if (!node.last) {
    // Not polled yet in this run: what another run left retained is not believed meanwhile.
    out.push_back({node_topic(address, "available"), online(false)});
    out.push_back({node_topic(address, "reading/available"), online(false)});
    return out;
  }
  const PolledNode& n = *node.last;
  const char* state = state_of(n);
  // A reading of 001234 goes out as 1234 in value but keeps its zeros in reading; one that is not
  // six digits has no value.
  const long value = n.reading ? reading_number(*n.reading).value_or(-1) : -1;  // -1: not six digits
  std::optional<double> counts;
  if (s_.counts) counts = s_.counts(address);
  const auto named = s_.names.find(address);
  // The node as the readings and the events give it, and what MQTT's clients read besides.
  Json j = n.json();
  j["state"] = state;
  j["value"] = value >= 0 ? Json(value) : Json(nullptr);
  j["counts"] = counts ? Json(static_cast<long long>(*counts)) : Json(nullptr);
  j["name"] = named != s_.names.end() ? Json(named->second.name) : Json(nullptr);
  out.push_back({node_topic(address), dump(j)});
  out.push_back({node_topic(address, "state"), state});
  // Only a judged node that is not stale has its answer and reading published; otherwise the
  // broker keeps the old ones, marked offline.
  const bool stands = !n.stale && n.judged;
  out.push_back({node_topic(address, "available"), online(stands)});
  out.push_back({node_topic(address, "reading/available"), online(stands && n.reading)});
  // The last of each that stood: a newcomer reads it with its availability.
  if (stands) out.push_back({node_topic(address, "answered"), n.answered.value_or(false) ? "ON" : "OFF"});
  if (stands && n.reading) out.push_back({node_topic(address, "reading"), *n.reading});
  if (stands && value >= 0) out.push_back({node_topic(address, "value"), std::to_string(value)});
  if (counts) out.push_back({node_topic(address, "counts"), std::to_string(static_cast<long long>(*counts))});
  return out;
}

std::vector<MqttMessage> BusTopics::discovery_messages() const {
  if (s_.discovery.empty()) return {};
  std::vector<DiscoveredNode> nodes;
  for (int a : s_.polled) nodes.push_back({a, nodes_.at(a).text_reading});
  return discovery_configs(s_, nodes);
}

std::vector<MqttMessage> BusTopics::all() const {
  std::vector<MqttMessage> out = discovery_messages();
  out.push_back({s_.prefix + "/line", dump(line_json(up_, reason_, s_.device, s_.baud))});
  out.push_back({s_.prefix + "/line/state", up_ ? "up" : "down"});
  if (!scan_.is_null()) out.push_back({s_.prefix + "/scan", dump(scan_)});
  for (const auto& [address, node] : nodes_) {
    auto messages = node_messages(address);
    out.insert(out.end(), messages.begin(), messages.end());
  }
  return out;
}

bool BusTopics::holds(const std::string& topic) const { return topics_.count(topic) != 0; }

// After the line comes up again the nodes stay stale until a pass replaces them.
std::vector<MqttMessage> BusTopics::line(bool up, const std::string& reason) {
  up_ = up;
  reason_ = reason;
  // What was read before the line went down is only the last known.
  if (!up)
    for (auto& [address, node] : nodes_)
      if (node.last) node.last->stale = true;
  return all();
}

std::vector<MqttMessage> BusTopics::pass(const PassResult& pass) {
  std::vector<MqttMessage> out;
  bool kinds_changed = false;
  for (const PolledNode& n : pass.nodes) {
    Node& node = nodes_[n.address];
    node.last = n;
    if (n.reading) {
      const bool digits = reading_number(*n.reading).has_value();
      // Equal means that the kind changed, as one flag says text and the other digits: a node held
      // as digits (false) that reads 12a456 (false) becomes text. A node without a reading keeps
      // its kind.
      kinds_changed |= node.text_reading == digits;
      node.text_reading = !digits;
    }
    auto messages = node_messages(n.address);
    out.insert(out.end(), messages.begin(), messages.end());
  }
  if (kinds_changed) {
    auto configs = discovery_messages();
    // The new configs go ahead of the values they describe.
    out.insert(out.begin(), configs.begin(), configs.end());
  }
  return out;
}

std::vector<MqttMessage> BusTopics::verdict(const VerdictEvent& v) {
  if (v.command == "scan") {
    // Kept so that all() can give the last scan again.
    scan_ = v.body;
    scan_["time"] = iso_utc(v.time);
    return {{s_.prefix + "/scan", dump(scan_)}};
  }
  const auto node = nodes_.find(v.address);
  // A command to a node that is neither polled nor seen in a pass has no topics to update.
  if (node == nodes_.end()) return {};
  if (v.command == "relay") {
    node->second.relay_sent = v.body.value("relay", std::string());
    node->second.relay_result = v.body;
    node->second.relay_result["time"] = iso_utc(v.time);
  }
  return node_messages(v.address);
}

}  // namespace okavin::service
