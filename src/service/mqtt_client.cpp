/*
 * Drives one libmosquitto connection from the caller's loop: the library's callbacks run inside
 * the calls made here and pass on to the caller's BrokerEvents. make() gives the library its will,
 * login and TLS before any connect. step() then starts a connect once the backoff is over, polls
 * the socket and lets the library read, write and keep alive. The connection is connecting,
 * connected or neither; lost() leads back to neither and tells the caller, while close() gets
 * there without telling a loss.
 */
#include "service/mqtt_client.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace okavin::service {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kQos = 1;
constexpr int kLongestBackoffS = 30;
constexpr auto kConnackWithin = std::chrono::seconds(10);

// MOSQ_ERR_ERRNO says only that errno holds the reason, so call this before anything else can
// change errno.
std::string why_of(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

// The library keeps a pointer to this object for its callbacks, so it must stay at one address.
// connecting and connected are never true together.
struct MqttClient::Impl {
  BrokerSettings settings;
  BrokerEvents events;
  mosquitto* mosq = nullptr;
  bool ever_tried = false;
  bool connecting = false;
  bool connected = false;
  int backoff_s = 1;
  Steady::time_point next_attempt{};
  Steady::time_point connack_by{};
  std::string refused;     // what the broker's CONNACK said, when it refused
  std::string last_error;  // the library's last error line (a TLS failure says itself only there)

  ~Impl() {
    if (mosq) mosquitto_destroy(mosq);
  }

  // Ends a connection or an attempt and sets when the next may start. Failures in a row wait 1, 2,
  // 4, 8, 16, then 30 s, as 32 is cut to the limit; an accepted connect sets the backoff to 1
  // again.
  void lost(const std::string& why) {
    connected = connecting = false;
    next_attempt = Steady::now() + std::chrono::seconds(backoff_s);
    backoff_s = std::min(backoff_s * 2, kLongestBackoffS);
    // The broker's own refusal goes before the library's error line, and that before the caller's
    // reason. Both are then cleared so that the next loss does not repeat them.
    events.lost(!refused.empty() ? refused : !last_error.empty() ? last_error : why);
    refused.clear();
    last_error.clear();
  }

  // Success here means only that the connect has begun; on_connect tells whether the broker
  // accepted it. Later attempts reuse the host, port and keepalive of the first.
  void attempt() {
    const int rc = ever_tried ? mosquitto_reconnect_async(mosq)
                              : mosquitto_connect_async(mosq, settings.host.c_str(), settings.port, settings.keepalive_s);
    ever_tried = true;
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(why_of(rc));
      return;
    }
    connecting = true;
    connack_by = Steady::now() + kConnackWithin;
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<Impl*>(self);
    if (rc != 0) {
      me->refused = std::string("the broker refused: ") + mosquitto_connack_string(rc);
      return;  // the broker closes the connection: told as lost
    }
    // The state is set before the event, as publish() and subscribe() refuse while connected is
    // false and the handler may call them.
    me->connecting = false;
    me->connected = true;
    me->backoff_s = 1;
    me->events.connected();
  }
  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<Impl*>(self);
    // Both flags are already false when close() asked for the end or step() has told the loss, so
    // nothing is told twice.
    if (me->connected || me->connecting) me->lost(rc == 0 ? "disconnected" : why_of(rc));
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* me = static_cast<Impl*>(self);
    // The payload is counted bytes without an ending zero, and the library frees the message after
    // the callback, so it is copied by length.
    const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(std::max(m->payloadlen, 0)));
    me->events.message(m->topic ? m->topic : "", payload, m->retain);
  }
  static void on_publish(mosquitto*, void* self, int) { static_cast<Impl*>(self)->events.published(); }
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text) static_cast<Impl*>(self)->last_error = text;
  }
};

std::unique_ptr<MqttClient> MqttClient::make(const BrokerSettings& settings, BrokerEvents events, std::string& error) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->events = std::move(events);
  impl->mosq = mosquitto_new(settings.client_id.c_str(), true, impl.get());
  if (!impl->mosq) {
    error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return nullptr;
  }
  mosquitto_int_option(impl->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A pass's messages go out as they are made, not held for the acknowledgement of the one before.
  mosquitto_int_option(impl->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  // The will and the login travel in the CONNECT, so they are set before any attempt.
  int rc = mosquitto_will_set(impl->mosq, settings.will_topic.c_str(), static_cast<int>(settings.will_payload.size()),
                              settings.will_payload.data(), kQos, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty())
    rc = mosquitto_username_pw_set(impl->mosq, settings.user.c_str(),
                                   settings.password.empty() ? nullptr : settings.password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "the MQTT settings are refused: " + why_of(rc);
    return nullptr;
  }
  if (!settings.tls_ca.empty()) {
    rc = mosquitto_tls_set(impl->mosq, settings.tls_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot use the CA file " + settings.tls_ca + " for TLS: " + why_of(rc);
      return nullptr;
    }
  }
  mosquitto_connect_callback_set(impl->mosq, Impl::on_connect);
  mosquitto_disconnect_callback_set(impl->mosq, Impl::on_disconnect);
  mosquitto_message_callback_set(impl->mosq, Impl::on_message);
  mosquitto_publish_callback_set(impl->mosq, Impl::on_publish);
  mosquitto_log_callback_set(impl->mosq, Impl::on_log);
  return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MqttClient::~MqttClient() = default;

void MqttClient::step(int wake_fd, std::chrono::milliseconds for_at_most) {
  Impl& m = *impl_;
  auto now = Steady::now();
  if (!m.connected && !m.connecting && now >= m.next_attempt) m.attempt();
  const int fd = mosquitto_socket(m.mosq);
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, static_cast<short>(POLLIN | (mosquitto_want_write(m.mosq) ? POLLOUT : 0)), 0}};
  auto wait = for_at_most;
  // While waiting to reconnect, the poll must end when the next attempt is due. The cast cuts 0.4
  // ms to 0, so 1 ms is added; without it the caller's loop would spin just before the time.
  if (!m.connected && !m.connecting)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(m.next_attempt - now) +
                              std::chrono::milliseconds(1));
  // Without a socket only wake_fd is polled. poll() skips a negative descriptor, which is how
  // close() waits with no wake-up.
  const int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
  if (fd >= 0 && n > 0) {
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(m.mosq, 1);
    // The read may have closed the socket, so it is asked for again before the write and the
    // upkeep.
    if (mosquitto_socket(m.mosq) >= 0 && (fds[1].revents & POLLOUT)) mosquitto_loop_write(m.mosq, 1);
  }
  if (mosquitto_socket(m.mosq) >= 0) mosquitto_loop_misc(m.mosq);
  now = Steady::now();
  if (m.connecting && now > m.connack_by) {
    mosquitto_disconnect(m.mosq);
    m.lost("no answer from the broker within 10 s");
  }
  // A socket closed without the disconnect callback (a connect that failed as it was written).
  if ((m.connected || m.connecting) && mosquitto_socket(m.mosq) < 0) m.lost("the connection closed");
}

bool MqttClient::connected() const { return impl_->connected; }

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retained) {
  if (!impl_->connected) return false;
  return mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                           retained) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const std::string& pattern) {
  return impl_->connected && mosquitto_subscribe(impl_->mosq, nullptr, pattern.c_str(), kQos) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::unsubscribe(const std::string& pattern) {
  return impl_->connected && mosquitto_unsubscribe(impl_->mosq, nullptr, pattern.c_str()) == MOSQ_ERR_SUCCESS;
}

// The caller's published handler is swapped for one that sets a local flag, and must be put back
// before returning because the flag dies with this call. A step() after this would connect again.
void MqttClient::close(const std::string& topic, const std::string& payload, std::chrono::milliseconds for_at_most) {
  Impl& m = *impl_;
  if (!m.connected) return;
  bool taken = false;
  auto published = std::move(m.events.published);
  m.events.published = [&taken] { taken = true; };
  const auto until = Steady::now() + for_at_most;
  if (publish(topic, payload, true)) {
    while (!taken && m.connected && Steady::now() < until)
      step(-1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()));
  }
  m.events.published = std::move(published);
  m.connected = m.connecting = false;  // a disconnect asked for is no loss
  mosquitto_disconnect(m.mosq);
  while (mosquitto_socket(m.mosq) >= 0 && mosquitto_want_write(m.mosq) && Steady::now() < until)
    mosquitto_loop_write(m.mosq, 1);
}

// Rounded up, so that 200 ms left reads as 1 and not as connected; an attempt already due gives 0.
int MqttClient::backoff_s() const {
  if (impl_->connected || impl_->connecting) return 0;
  const auto left = impl_->next_attempt - Steady::now();
  return static_cast<int>(std::max<long long>(std::chrono::ceil<std::chrono::seconds>(left).count(), 0));
}

}  // namespace okavin::service
