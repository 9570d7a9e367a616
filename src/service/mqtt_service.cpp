/*
 * Builds the bridge from the command line's settings: it reads the password, fills the topic
 * settings, starts the bridge and adds its figures to the metrics. A null result with status
 * untouched means that no broker was asked for, so the caller tells that from a failure by status
 * alone.
 */
#include "service/mqtt_service.hpp"

#include "base/exit_status.hpp"
#include "service/auth.hpp"
#include "service/log.hpp"

namespace okavin::service {

std::string bus_name(const ServeSettings& s, const std::string& device) {
  return s.bus_name.empty() ? bus_name_of(device) : s.bus_name;
}

std::unique_ptr<MqttBridge> start_mqtt(const ServeSettings& s, const std::string& device, const NodeNames& names,
                                       JobQueue& queue, Metrics& metrics, int& status) {
  const MqttSettings& m = s.mqtt;
  if (!m.enabled()) return nullptr;
  std::string password;
  if (!m.password_file.empty()) {
    TokenFailure failure;
    const auto read = read_password_file(m.password_file, failure);
    if (!read) {
      log_line(failure.why);
      // A password file that is refused counts as a usage error; one that fails otherwise counts
      // as a device fault.
      status = failure.refused ? kUsageError : kExitDeviceFault;
      return nullptr;
    }
    password = *read;
    if (m.tls_ca.empty() && !is_loopback(m.host))
      log_line("mqtt: the broker's password crosses the network in clear to " + m.host +
               ": give --mqtt-tls-ca to connect with TLS");
  }
  TopicSettings t;
  t.bus = bus_name(s, device);
  t.prefix = m.prefix.empty() ? "okavin/" + t.bus : m.prefix;
  t.device = device;
  t.baud = s.baud;
  t.polled = polled_nodes(s.polls);
  t.names = names;
  t.commands = m.commands;
  t.discovery = m.discovery;
  // The bridge keeps a reference to metrics, so metrics must outlive it.
  t.counts = [&metrics](int address) { return metrics.counts(address); };
  std::string why;
  auto bridge = MqttBridge::start(m, password, std::move(t), queue, why);
  if (!bridge) {
    log_line("mqtt: " + why);
    status = kUsageError;
    return nullptr;
  }
  // The two figures below hold a plain pointer, so nothing may scrape the metrics once the bridge
  // is destroyed.
  const MqttBridge* b = bridge.get();
  metrics.read_at_scrape({"okavin_mqtt_connected", MetricType::gauge, "1 while the service is connected to its MQTT broker."},
                         [b] { return b->connected() ? 1.0 : 0.0; });
  metrics.read_at_scrape({"okavin_mqtt_dropped_total", MetricType::counter,
                          "The bus's events and the commands' results that did not fit the queues for the broker."},
                         [b] { return static_cast<double>(b->dropped()); });
  return bridge;
}

}  // namespace okavin::service
