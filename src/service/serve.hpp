#pragma once
// `okavin serve`: one process that owns the line and serves everyone else over HTTP, until SIGTERM
// or SIGINT.
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/serial_service.hpp"
#include "service/bus_master.hpp"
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
  std::size_t max_clients = 64;
  std::size_t queue = 16;     // operations waiting at most
  std::string names_file;     // --names FILE: the nodes' names
  std::string bus_name;       // --bus-name NAME; empty: the device's short name
  MqttSettings mqtt;          // --mqtt ...
};

// Runs the service on `serial` (the device `device` behind port --port); `start_line` begins the
// line once the port is open, as the console does. Returns the exit status: 0 after SIGTERM or
// SIGINT, 1 when it cannot start (the reason told on standard error), 2 for settings that are unsafe.
int serve(const ServeSettings& settings, SerialService& serial, Clock& clock, const std::string& device,
          LineStart start_line);

}  // namespace okavin::service
