#pragma once
// One Modbus TCP client's connection, framed by libmodbus (the one file that includes its header).
// A request is taken only once it has come in whole, as its MBAP header gives its length, within the
// request time-out: a client that sends half a frame, or a header that is no Modbus, holds nothing
// and ends its connection. What libmodbus reads of a frame is held against that length, so that the
// next frame is read from where it begins.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "service/modbus_map.hpp"

namespace okavin::service::modbus {

class ModbusLink {
 public:
  // Takes `socket` (connected, blocking), and closes it at the end; `wake` is readable once the
  // gateway stops.
  ModbusLink(int socket, int wake, std::chrono::milliseconds request_timeout);
  ~ModbusLink();
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  enum class Got { request, idle, closed, stopping, malformed };
  // Waits for the next request until `idle_until`, then for the rest of it. `why` says what was
  // wrong with a frame that is malformed.
  Got receive(std::chrono::steady_clock::time_point idle_until, std::string& why);
  // The request received: its unit identifier and its PDU (function code and data).
  int unit() const;
  std::span<const std::uint8_t> pdu() const;

  // The answer to the request from the node's tables (a read's values, a write's acknowledgement);
  // false when it could not be sent.
  bool reply(const Tables& tables);
  bool reply_exception(Exception exception);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  int socket_;
  int wake_;
  std::chrono::milliseconds request_timeout_;
  std::size_t length_ = 0;  // of the request received
};

}  // namespace okavin::service::modbus
