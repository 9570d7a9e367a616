#pragma once
// The service on an MQTT broker: what the bus master tells its other clients, published under the
// service's prefix (and, with discovery, to Home Assistant), and the commands that come on the set
// topics queued as the API's writes are, each answered with the command's object. It runs on a
// thread of its own, which owns the client: the bus master only hands it its events, through a
// bounded queue whose drops are counted, and never waits for the broker. While the broker is away
// only the latest of each retained topic is kept, and all of it goes out again once it is back.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "service/bus_events.hpp"
#include "service/job_queue.hpp"
#include "service/mqtt_outbox.hpp"
#include "service/mqtt_settings.hpp"
#include "service/mqtt_topics.hpp"

namespace okavin::service {

class MqttClient;

class MqttBridge final : public BusListener {
 public:
  // Starts the thread, which connects and keeps connecting; none, with `error`, when the client
  // cannot be made from the settings. `password` comes from the password file.
  static std::unique_ptr<MqttBridge> start(const MqttSettings& mqtt, const std::string& password,
                                           TopicSettings topics, JobQueue& queue, std::string& error);
  ~MqttBridge() override;
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;
  // Answers what it can, tells the broker the service is offline, and disconnects.
  void stop();
  // The bus master's events that did not fit its queue, and the results dropped while the broker
  // was away; whether the broker is there. Read from any thread.
  std::size_t dropped() const { return dropped_events_ + dropped_results_; }
  bool connected() const { return connected_; }

 private:
  struct LineChange {
    bool up;
    std::string reason;
  };
  using Event = std::variant<LineChange, PassResult, VerdictEvent>;
  struct Pending {
    std::string result_topic;
    std::future<JobResult> done;
  };

  MqttBridge(const MqttSettings& mqtt, TopicSettings topics, JobQueue& queue);
  void tell(Event event);
  void run();
  void apply(const Event& event);
  void on_connected();
  void on_lost(const std::string& why);
  void on_message(const std::string& topic, const std::string& payload, bool retained);
  void command(const std::string& topic, const std::string& payload);
  void answer_ready();
  void flush();
  void put(const std::vector<MqttMessage>& messages);
  void tell_drops();

  const MqttSettings settings_;
  const std::string where_;  // host:port, for the log
  BusTopics topics_;
  JobQueue& queue_;
  std::unique_ptr<MqttClient> client_;
  MqttOutbox outbox_;
  std::vector<Pending> pending_;
  std::size_t cleared_ = 0;        // retained topics of other runs cleared
  bool ever_connected_ = false;
  std::string last_failure_;       // the last reason told, so that a broker away is told once

  std::mutex mutex_;  // guards events_
  std::deque<Event> events_;
  std::atomic<std::size_t> dropped_events_{0};
  std::atomic<std::size_t> dropped_results_{0};  // the outbox's, as the thread last saw it
  std::atomic<bool> connected_{false};
  std::size_t dropped_told_ = 0;
  std::chrono::steady_clock::time_point drops_told_at_{};
  int wake_ = -1;  // an eventfd: the bus master's events, and the stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace okavin::service
