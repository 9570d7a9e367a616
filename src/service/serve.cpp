#include "service/serve.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "base/exit_status.hpp"
#include "link/line_settings.hpp"
#include "service/auth.hpp"
#include "service/bus_state.hpp"
#include "service/event_stream.hpp"
#include "service/http_api.hpp"
#include "service/log.hpp"
#include "service/metrics.hpp"
#include "service/mqtt_service.hpp"
#include "service/node_names.hpp"
#include "service/notify.hpp"
#include "service/shutdown.hpp"
#include "service/state_files.hpp"
#include "service/store.hpp"

namespace okavin::service {
namespace {

// Pings systemd's watchdog while the bus master shows signs of life: a master stuck anywhere stops
// the pings, and systemd restarts the service.
class Watchdog {
 public:
  Watchdog(const BusMaster& master, const std::atomic<bool>& done)
      : master_(master), done_(done), interval_(watchdog_interval()) {
    if (interval_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto stale_after = std::chrono::microseconds(interval_ / 2);
    while (!done_) {
      const auto seen = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(master_.last_sign_of_life()));
      if (std::chrono::steady_clock::now() - seen < stale_after) notify_watchdog();
      for (Micros slept = 0; slept < interval_ / 4 && !done_; slept += 20'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const BusMaster& master_;
  const std::atomic<bool>& done_;
  Micros interval_;
  std::thread thread_;
};

}  // namespace

int serve(const ServeSettings& s, SerialService& serial, Clock& clock, const std::string& device,
          LineStart start_line) {
  const bool loopback = is_loopback(s.http_host);
  if (!loopback && s.token_file.empty()) {
    log_line("refusing to listen on " + s.http_host + " without --token-file: off loopback every request needs the token");
    return kUsageError;
  }
  std::string why;
  // A setting refused, as the token file's folder is, and before the token file is made.
  if (!s.db.empty() && !in_existing_folder(s.db, why)) {
    log_line("cannot use the database " + s.db + ": " + why);
    return kUsageError;
  }
  const std::string token_path = s.token_file.empty() ? default_token_path() : s.token_file;
  if (token_path.empty()) {
    log_line("no place for the token file is known (no HOME): give --token-file FILE");
    return kExitDeviceFault;
  }
  TokenFailure token_failure;
  const auto token = load_or_create_token(token_path, s.token_file.empty(), token_failure);
  if (!token) {
    log_line(token_failure.why);
    return token_failure.refused ? kUsageError : kExitDeviceFault;
  }
  log_line(std::string(token->created ? "token created in " : "token read from ") + token_path);

  NodeNames names;
  if (!s.names_file.empty()) {
    auto read = load_node_names(s.names_file, why);
    if (!read) {
      log_line(why);
      return kUsageError;
    }
    names = std::move(*read);
  }

  std::unique_ptr<Store> store;
  if (!s.db.empty()) {
    store = Store::open(s.db, s.keep_days, why);
    if (!store) {
      log_line(why);
      return kExitDeviceFault;
    }
  }

  BusState state(device, s.baud, names);
  EventStream events(device, s.baud, std::max<std::size_t>(1, s.max_clients / 2));
  Metrics metrics(s.polls, names);
  LogListener log;
  BusListeners listeners;
  listeners.add(state);
  listeners.add(events);
  listeners.add(metrics);
  if (store) listeners.add(*store);
  listeners.add(log);

  JobQueue queue(s.queue);
  int mqtt_status = kExitDone;
  auto mqtt = start_mqtt(s, device, names, queue, metrics, mqtt_status);
  if (mqtt_status != kExitDone) return mqtt_status;
  if (mqtt) listeners.add(*mqtt);
  ApiSettings api_settings;
  api_settings.token = token->token;
  api_settings.tokens_for_reads = !loopback;
  api_settings.max_clients = s.max_clients;
  HttpApi api(api_settings, state, queue, events, metrics, store.get());
  if (!api.bind(s.http_host, s.http_port, why)) {
    log_line(why);
    return kExitDeviceFault;
  }
  const std::string where = s.http_host + ":" + std::to_string(api.port());
  std::thread http([&] { api.serve(); });
  log_line("listening on http://" + (s.http_host.find(':') != std::string::npos && s.http_host[0] != '[' ? "[" + s.http_host + "]" : s.http_host) +
           ":" + std::to_string(api.port()) + "/, device " + device + " at " + std::to_string(s.baud) + " baud");
  notify_ready("serving " + where + ", device " + device);

  std::atomic<bool> done{false};
  int status = kExitDone;
  {
    MasterSettings m;
    m.port = port_index(s.port);
    m.baud_choice = baud_choice(s.baud);
    for (int a : s.polls) m.polls.push_back(a);
    m.scan_every = static_cast<Micros>(s.scan_every_min) * 60'000'000LL;
    m.resweep_every = static_cast<Micros>(s.resweep_min) * 60'000'000LL;
    m.retries = s.retries;
    m.fixed_pauses = s.fixed_pauses;
    m.start_line = std::move(start_line);
    m.stopping = [] { return shutdown_requested(); };
    BusMaster master(m, serial, clock, queue, listeners);
    Watchdog watchdog(master, done);
    master.run();
    done = true;
  }
  notify_stopping();
  log_line("stopping");
  api.stop();
  http.join();
  if (mqtt) mqtt->stop();
  if (store) {
    store->flush();
    if (!store->failure().empty()) log_line(store->failure());
  }
  return status;
}

}  // namespace okavin::service
