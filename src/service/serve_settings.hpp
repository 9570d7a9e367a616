#pragma once
// What `okavin serve` is told on its command line, apart from the service itself, so that the
// command line's parser knows it without the service's headers.
#include <cstddef>
#include <string>
#include <vector>

#include "operations/runner.hpp"  // kDefaultRetries
#include "service/modbus_settings.hpp"
#include "service/mqtt_settings.hpp"

namespace okavin::service {

struct ServeSettings {
  std::string http_host = "127.0.0.1";
  int http_port = 8470;
  std::vector<int> polls;     // --poll ADDR..., bytes on the wire
  int scan_every_min = 60;    // --scan-every MINUTES; 0: only on request
  int resweep_min = 5;        // a poller's sweep again
  std::string db;             // --db FILE
  int keep_days = 365;        // --keep DAYS
  int store_every_s = 60;     // --store-every SECONDS; 0: every pass
  std::string token_file;     // --token-file FILE; empty: the default place
  int port = 1;               // --port 1|2
  int baud = 9600;            // --baud
  int retries = kDefaultRetries;  // --retries N
  bool fixed_pauses = false;  // --fixed-pauses
  std::size_t max_clients = 64;     // --max-clients: connections served at once
  std::size_t max_per_address = 16; // --max-per-address: of them from one client address
  std::vector<std::string> allow_hosts;  // --allow-host NAME...: names beside loopback and --http's
  std::size_t queue = 16;     // operations waiting at most
  ModbusSettings modbus;      // --modbus, --modbus-allow, --modbus-writes
  std::string names_file;     // --names FILE: the nodes' names
  std::string bus_name;       // --bus-name NAME; empty: the device's short name
  MqttSettings mqtt;          // --mqtt ...
};

}  // namespace okavin::service
