#pragma once
// How `okavin serve --modbus` serves: where, to whom, and whether writes are taken, as the command
// line's parser knows it without the service's code. Modbus has no authentication: off loopback only
// the networks of --modbus-allow are served, and writes are off unless --modbus-writes.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/peer_nets.hpp"

namespace okavin::service {

struct ModbusSettings {
  bool on = false;                 // --modbus
  std::string host = "127.0.0.1";  // --modbus [HOST:]PORT
  int port = 1502;
  std::vector<PeerNet> allow;      // --modbus-allow ADDR/NET...; loopback is always served
  bool writes = false;             // --modbus-writes
  std::size_t max_clients = 8;     // connections served at once; more are closed at once
  std::chrono::milliseconds request_timeout{2000};  // a request whole, an answer sent
  std::chrono::seconds idle_timeout{60};            // a connection with no request is closed
};

}  // namespace okavin::service
