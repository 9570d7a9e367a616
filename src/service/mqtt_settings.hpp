#pragma once
// What `okavin serve` is told of its broker: where it is, who the service is there, where its topics
// lie, and whether it takes commands and tells Home Assistant of its nodes. Plain settings, so that
// the command line can fill them without the MQTT client's code.
#include <string>

namespace okavin::service {

struct MqttSettings {
  std::string host;                // --mqtt HOST[:PORT]; empty: no broker
  int port = 0;                    // 0: 1883, or 8883 with TLS
  std::string user;                // --mqtt-user
  std::string password_file;       // --mqtt-password-file: the password is read from there, never given
  std::string tls_ca;              // --mqtt-tls-ca FILE: TLS, the broker's certificate checked against it
  std::string prefix;              // --mqtt-prefix; empty: okavin/BUS
  bool commands = false;           // --mqtt-commands: writes taken from the set topics
  std::string discovery;           // --mqtt-discovery[=PREFIX]; empty: no discovery
  bool enabled() const { return !host.empty(); }
  int broker_port() const { return port ? port : tls_ca.empty() ? 1883 : 8883; }
};

}  // namespace okavin::service
