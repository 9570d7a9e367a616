/*
 * Carries the bus master's events to an MQTT broker and commands from the broker to the job queue.
 * The listener calls only append to events_ under the mutex and signal an eventfd; the thread in
 * run() takes them, turns them into messages through topics_ and publishes from outbox_. An
 * accepted command waits in pending_ until its job is done, and its result then leaves by the same
 * outbox. The thread starts last in start() and is joined by stop().
 */
#include "service/mqtt_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "service/ha_discovery.hpp"
#include "service/log.hpp"
#include "service/mqtt_client.hpp"
#include "service/mqtt_commands.hpp"

namespace okavin::service {
namespace {

constexpr std::size_t kEvents = 256;        // the bus master's events waiting for this thread
constexpr std::size_t kPending = 32;        // commands waiting for their verdict
constexpr std::size_t kClearedAtMost = 4096;  // retained topics of other runs cleared
constexpr auto kDropsToldEvery = std::chrono::minutes(1);

// The host is part of the name because a broker drops the older connection when a second one comes
// with the same client id. One byte less than the buffer is offered, so a cut host name still ends
// in zero.
std::string client_id(const std::string& bus) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return "okavin-" + bus + "-" + bus_name_of(host);
}

}  // namespace

// Returns null with `error` set when the client or the eventfd cannot be made. The callbacks hold
// a raw pointer to the bridge, which stays good when the unique_ptr is moved, as the object itself
// does not move.
std::unique_ptr<MqttBridge> MqttBridge::start(const MqttSettings& mqtt, const std::string& password,
                                              TopicSettings topics, JobQueue& queue, std::string& error) {
  std::unique_ptr<MqttBridge> bridge(new MqttBridge(mqtt, std::move(topics), queue));
  BrokerSettings b;
  b.host = mqtt.host;
  b.port = mqtt.broker_port();
  b.client_id = client_id(bridge->topics_.settings().bus);
  b.user = mqtt.user;
  b.password = password;
  b.tls_ca = mqtt.tls_ca;
  // The broker publishes the will itself if the connection breaks without a disconnect; it takes
  // the place of the "online" that on_connected puts on the same topic.
  b.will_topic = bridge->topics_.settings().prefix + "/status";
  b.will_payload = "offline";
  MqttBridge* self = bridge.get();
  BrokerEvents events;
  events.connected = [self] { self->on_connected(); };
  events.lost = [self](const std::string& why) { self->on_lost(why); };
  events.message = [self](const std::string& t, const std::string& p, bool r) { self->on_message(t, p, r); };
  events.published = [self] { self->outbox_.acknowledged(); };
  bridge->client_ = MqttClient::make(b, std::move(events), error);
  if (!bridge->client_) return nullptr;
  // Non-blocking, because run() reads it on each round, also when nobody has written.
  bridge->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bridge->wake_ < 0) {
    error = "cannot make the MQTT thread's wake-up";
    return nullptr;
  }
  // What is known before the first event: the nodes' topics of another run are not believed.
  bridge->put(bridge->topics_.all());
  // Started only after the first messages are in the outbox, which is filled without a lock.
  bridge->thread_ = std::thread([self] { self->run(); });
  return bridge;
}

MqttBridge::MqttBridge(const MqttSettings& mqtt, TopicSettings topics, JobQueue& queue)
    : settings_(mqtt),
      where_(mqtt.host + ":" + std::to_string(mqtt.broker_port())),
      topics_(std::move(topics)),
      queue_(queue) {}

MqttBridge::~MqttBridge() {
  // The thread uses wake_ until it is joined, so the descriptor is closed after that.
  stop();
  if (wake_ >= 0) ::close(wake_);
}

// Never waits for the broker: when the queue is full the new event is counted and dropped, and the
// older ones stay. The lock is released before the wake-up, so the woken thread does not run into
// it.
void MqttBridge::tell(Event event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() >= kEvents) {
      ++dropped_events_;
      return;
    }
    events_.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

void MqttBridge::line(bool up, const std::string& reason) { tell(LineChange{up, reason}); }
void MqttBridge::pass(const PassResult& pass) { tell(pass); }
void MqttBridge::verdict(const VerdictEvent& verdict) { tell(verdict); }

void MqttBridge::put(const std::vector<MqttMessage>& messages) {
  for (const MqttMessage& m : messages) outbox_.put(m);
}

void MqttBridge::apply(const Event& event) {
  if (const auto* l = std::get_if<LineChange>(&event)) put(topics_.line(l->up, l->reason));
  else if (const auto* p = std::get_if<PassResult>(&event)) put(topics_.pass(*p));
  else put(topics_.verdict(std::get<VerdictEvent>(event)));
}

// Subscribes at each connect, so the subscriptions do not depend on the broker remembering an
// earlier session.
void MqttBridge::on_connected() {
  ever_connected_ = true;
  connected_ = true;
  // An empty last failure makes the next loss a new one to log, even for the same reason as
  // before.
  last_failure_.clear();
  log_line("mqtt: connected to " + where_ + " as " + topics_.settings().prefix);
  const std::string& prefix = topics_.settings().prefix;
  client_->subscribe(node_command_subscription(prefix));
  client_->subscribe(scan_command_topic(prefix));
  // What another run left retained: the nodes it polled and their entities, cleared where this
  // run does not hold them.
  client_->subscribe(prefix + "/node/+/state");
  if (!topics_.settings().discovery.empty()) client_->subscribe(discovery_subscription(topics_.settings()));
  outbox_.put({prefix + "/status", "online", true});
}

void MqttBridge::on_lost(const std::string& why) {
  connected_ = false;
  outbox_.connection_lost();
  std::string said = why;
  if (!said.empty() && said.back() == '.') said.pop_back();
  // Repeated attempts that fail for the same reason are logged once. The first failure after a
  // connection says "lost"; a different reason later in the same outage says "cannot reach".
  if (said != last_failure_) {
    log_line("mqtt: " + std::string(ever_connected_ && last_failure_.empty() ? "lost " : "cannot reach ") + where_ +
             ": " + said + "; connecting again in " + std::to_string(client_->backoff_s()) + " s, then less often");
    last_failure_ = said;
  }
}

void MqttBridge::on_message(const std::string& topic, const std::string& payload, bool retained) {
  const TopicSettings& s = topics_.settings();
  const bool config = !s.discovery.empty() && topic.rfind(s.discovery + "/", 0) == 0;
  const std::string node_prefix = s.prefix + "/node/";
  // Eight characters after the prefix are two for the address and six for "/state", as in
  // "1f/state".
  const bool node_state = topic.rfind(node_prefix, 0) == 0 && topic.size() == node_prefix.size() + 8 &&
                          topic.compare(node_prefix.size() + 2, 6, "/state") == 0;
  if (config || node_state) {
    // Only what the broker kept from before: what this run published comes back too.
    if (!retained || payload.empty() || topics_.holds(topic) || cleared_ >= kClearedAtMost) return;
    std::vector<std::string> gone = {topic};
    const std::string node = node_state ? topic.substr(node_prefix.size(), 2) : "";
    // The check keeps stoi from throwing on a foreign name; "1f" is node 31. With a valid address
    // all topics of the node go, otherwise just the one that came in.
    if (node_state && node.find_first_not_of("0123456789abcdef") == std::string::npos) {
      const int address = std::stoi(node, nullptr, 16);
      gone = topics_.node_topics(address);
      if (!s.discovery.empty())
        for (const std::string& t : discovery_topics(s, address)) gone.push_back(t);
    }
    // An empty retained message makes the broker forget the topic. The cap is tested before a
    // group is added, so the last group may go past it.
    for (const std::string& t : gone) outbox_.put({t, "", true});
    cleared_ += gone.size();
    return;
  }
  // A retained command would run again at every connect: only one sent now is taken.
  if (!retained) command(topic, payload);
}

// Once the topic is recognised, each refusal is answered on the result topic at once; only a job
// the queue has taken is left for answer_ready.
void MqttBridge::command(const std::string& topic, const std::string& payload) {
  const auto c = parse_command(topics_.settings().prefix, topic, payload);
  if (!c) return;
  auto answer = [&](const Json& body) { outbox_.put({c->result_topic, dump(body), false}); };
  if (!settings_.commands)
    return answer({{"error", "commands over MQTT are off: the service takes them with --mqtt-commands"}});
  if (!c->request) return answer({{"error", c->error}});
  // A limit of the bridge's own, apart from the queue's: it bounds the results this thread has to
  // look after.
  if (pending_.size() >= kPending) return answer({{"error", "the command queue is full"}});
  auto job = std::make_unique<Job>();
  job->command = c->request->command;
  job->operands = c->request->operands;
  job->client = "mqtt";
  std::string why;
  auto done = queue_.push(std::move(job), why);
  if (!done) return answer({{"error", why}});
  pending_.push_back({c->result_topic, std::move(*done)});
}

// Looks at each future with a zero wait, so one slow job does not hold up the others, and results
// go out in the order they are found ready.
void MqttBridge::answer_ready() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++it;
      continue;
    }
    outbox_.put({it->result_topic, dump(it->done.get().body), false});
    it = pending_.erase(it);
  }
}

// Without a connection nothing is taken from the outbox. A publish that fails ends the round, and
// the next round tries again.
void MqttBridge::flush() {
  if (!client_->connected()) return;
  while (auto m = outbox_.next())
    if (!client_->publish(m->topic, m->payload, m->retained)) break;
}

// The counts only grow, and the log tells the difference: 12 dropped with 5 already told gives 7.
// Drops within the minute are not lost but added to the next line.
void MqttBridge::tell_drops() {
  dropped_results_ = outbox_.dropped();
  const std::size_t dropped = this->dropped();
  if (dropped == dropped_told_ || std::chrono::steady_clock::now() - drops_told_at_ < kDropsToldEvery) return;
  log_line("mqtt: " + std::to_string(dropped - dropped_told_) + " events or results dropped: the broker or this thread did not keep up");
  dropped_told_ = dropped;
  drops_told_at_ = std::chrono::steady_clock::now();
}

void MqttBridge::run() {
  while (!stopping_) {
    // Waiting for a verdict is a look every few milliseconds; otherwise the broker and the bus
    // master's wake-up are waited on, and a look now and then for what TLS may hold back.
    client_->step(wake_, std::chrono::milliseconds(pending_.empty() ? 250 : 10));
    // One read clears the counter, however many events were told. It must come before the swap: an
    // event added in between would otherwise have its wake-up cleared and wait out the next step.
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
    std::deque<Event> events;
    {
      std::lock_guard lock(mutex_);
      // Takes the whole queue at once, so the bus master's calls are not held up while the events
      // are applied.
      events.swap(events_);
    }
    for (const Event& e : events) apply(e);
    answer_ready();
    flush();
    tell_drops();
  }
  // The verdicts still waited for: the bus master has ended, so each has its answer by now.
  for (Pending& p : pending_)
    if (p.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      outbox_.put({p.result_topic, dump(p.done.get().body), false});
  pending_.clear();
  flush();
  // A broker does not send the will after an orderly disconnect, so the offline status is handed
  // over here.
  client_->close(topics_.settings().prefix + "/status", "offline", std::chrono::seconds(1));
}

// A second call finds the thread joined and does nothing. The flag is set before the wake-up, so
// the woken thread sees it. The bus master has to end first: a verdict not ready by then is
// discarded without an answer.
void MqttBridge::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
}

}  // namespace okavin::service
