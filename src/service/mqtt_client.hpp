#pragma once
// One connection to an MQTT broker, on libmosquitto, driven from the caller's own loop on one thread:
// step() waits for the broker's socket or the caller's wake-up descriptor, then reads, writes, keeps
// the connection alive and, once it is lost, connects again after a backoff (1 s, doubling to 30 s).
// Nothing here blocks for the broker but a host name's lookup. Messages go out with QoS 1. This file
// and its .cpp are the only ones that know libmosquitto.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace okavin::service {

struct BrokerSettings {
  std::string host;
  int port = 1883;
  std::string client_id;
  std::string user;
  std::string password;  // never logged
  std::string tls_ca;    // TLS against this CA file when set
  std::string will_topic;
  std::string will_payload;
  int keepalive_s = 30;
};

struct BrokerEvents {
  std::function<void()> connected;
  std::function<void(const std::string& why)> lost;  // a connection lost, or a connect that failed
  std::function<void(const std::string& topic, const std::string& payload, bool retained)> message;
  std::function<void()> published;  // the broker took one message
};

class MqttClient {
 public:
  // None, with `error`, when the settings cannot be taken (a CA file that cannot be read).
  static std::unique_ptr<MqttClient> make(const BrokerSettings& settings, BrokerEvents events, std::string& error);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Waits at most `for_at_most` for the broker or for `wake_fd` to be readable (it is not read
  // here), then does what came. Connects first, and again once the backoff is over.
  void step(int wake_fd, std::chrono::milliseconds for_at_most);
  bool connected() const;
  // False when not connected or the client refuses the message.
  bool publish(const std::string& topic, const std::string& payload, bool retained);
  bool subscribe(const std::string& pattern);
  bool unsubscribe(const std::string& pattern);
  // Sends `topic` with `payload` (retained), waits at most `for_at_most` for the broker to take it,
  // and disconnects cleanly (so the broker does not send the will).
  void close(const std::string& topic, const std::string& payload, std::chrono::milliseconds for_at_most);
  // Seconds until the next connect, after a failed one; 0 while connected or connecting.
  int backoff_s() const;

 private:
  struct Impl;
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace okavin::service
