/*
 * Holds messages until the in-flight window has room: put() files them, next() hands them out, and
 * acknowledged() or connection_lost() frees the window.
 */
#include "service/mqtt_outbox.hpp"

namespace okavin::service {

void MqttOutbox::put(const MqttMessage& m) {
  if (!m.retained) {
    if (transient_.size() >= transient_max_) {
      transient_.pop_front();
      ++dropped_;
    }
    transient_.push_back(m);
    return;
  }
  Retained& r = retained_[m.topic];
  r.payload = m.payload;
  // The due flag keeps a topic in due_ once, however often it changes before it goes.
  if (!r.due && r.sent != m.payload) {
    r.due = true;
    due_.push_back(m.topic);
  }
}

std::optional<MqttMessage> MqttOutbox::next() {
  if (in_flight_ >= in_flight_max_) return std::nullopt;
  // Results first: someone waits for each.
  if (!transient_.empty()) {
    MqttMessage m = std::move(transient_.front());
    transient_.pop_front();
    ++in_flight_;
    return m;
  }
  while (!due_.empty()) {
    const std::string topic = std::move(due_.front());
    due_.pop_front();
    Retained& r = retained_.at(topic);
    r.due = false;
    if (r.sent == r.payload) continue;  // changed back before it went
    r.sent = r.payload;
    ++in_flight_;
    return MqttMessage{topic, r.payload, true};
  }
  return std::nullopt;
}

void MqttOutbox::acknowledged() {
  // An acknowledgement that comes after connection_lost() set the count to 0 must not wrap it.
  if (in_flight_ > 0) --in_flight_;
}

void MqttOutbox::connection_lost() {
  in_flight_ = 0;
  for (auto& [topic, r] : retained_) {
    // With nothing sent, next() cannot skip the topic as unchanged.
    r.sent.reset();
    if (!r.due) {
      r.due = true;
      due_.push_back(topic);
    }
  }
}

}  // namespace okavin::service
