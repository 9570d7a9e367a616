#pragma once
// What waits to go to the broker, bounded however long it is away. A retained topic is kept once,
// with its latest payload, and goes out when that differs from what the broker was last given (all
// of them again after a reconnect: a broker that restarted may have lost them). A message that is
// not retained (a command's result) waits in a short queue whose oldest is dropped, and counted,
// past its bound. At most `in_flight` messages are with the client unacknowledged at a time, so
// that its own queue stays short too.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "service/mqtt_topics.hpp"

namespace okavin::service {

class MqttOutbox {
 public:
  explicit MqttOutbox(std::size_t in_flight = 64, std::size_t transient = 64)
      : in_flight_max_(in_flight), transient_max_(transient) {}
  void put(const MqttMessage& message);
  // The next message to hand the client, while the window has room; it counts as in flight.
  std::optional<MqttMessage> next();
  // The broker took one.
  void acknowledged();
  // The connection is gone: nothing is in flight any more, and every retained topic goes out again.
  void connection_lost();
  std::size_t dropped() const { return dropped_; }
  // Messages kept: retained topics and queued results.
  std::size_t kept() const { return retained_.size() + transient_.size(); }
  std::size_t waiting() const { return due_.size() + transient_.size(); }

 private:
  struct Retained {
    std::string payload;
    std::optional<std::string> sent;  // what the broker was last given
    bool due = false;                 // in due_
  };
  std::size_t in_flight_max_, transient_max_;
  std::size_t in_flight_ = 0;
  std::map<std::string, Retained> retained_;
  std::deque<std::string> due_;  // retained topics to send, in the order they changed
  std::deque<MqttMessage> transient_;
  std::size_t dropped_ = 0;
};

}  // namespace okavin::service
