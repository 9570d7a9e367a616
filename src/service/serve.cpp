#include "service/serve.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/exit_status.hpp"
#include "link/line_settings.hpp"
#include "service/auth.hpp"
#include "service/bus_state.hpp"
#include "service/event_stream.hpp"
#include "service/http_api.hpp"
#include "service/listen_socket.hpp"
#include "service/log.hpp"
#include "service/metrics.hpp"
#include "service/modbus_gateway.hpp"
#include "service/mqtt_service.hpp"
#include "service/node_names.hpp"
#include "service/notify.hpp"
#include "service/shutdown.hpp"
#include "service/state_files.hpp"
#include "service/store.hpp"

namespace okavin::service {
namespace {

constexpr int kMallocArenas = 8;

// Pings systemd's watchdog while the bus master shows signs of life: a master stuck anywhere stops
// the pings, and systemd restarts the service. Stopped and joined on every way out.
class Watchdog {
 public:
  explicit Watchdog(const BusMaster& master) : master_(master), interval_(watchdog_interval()) {
    if (interval_ > 0) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }

 private:
  void run(const std::stop_token& stop) {
    const auto stale_after = std::chrono::microseconds(interval_ / 2);
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      const auto seen = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(master_.last_sign_of_life()));
      if (std::chrono::steady_clock::now() - seen < stale_after) notify_watchdog();
      never.wait_for(lock, stop, std::chrono::microseconds(interval_ / 4), [] { return false; });
    }
  }
  const BusMaster& master_;
  Micros interval_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The HTTP side on a thread of its own, stopped and joined on every way out of serve().
class HttpThread {
 public:
  // The server listens from bind() on, and a stop asked before serve() has begun is heard there.
  explicit HttpThread(HttpApi& api) : api_(api), thread_([this] { api_.serve(); }) {}
  ~HttpThread() {
    api_.stop();
    thread_.join();
  }
  HttpThread(const HttpThread&) = delete;
  HttpThread& operator=(const HttpThread&) = delete;

 private:
  HttpApi& api_;
  std::thread thread_;
};

}  // namespace

int serve(const ServeSettings& s, SerialLine& serial, Clock& clock, const std::string& device,
          LineStart start_line) {
  // Each client's connection has a thread, and glibc would give each thread an arena of its own that
  // keeps what was freed in it: a few arenas shared keep the memory that many clients leave behind
  // bounded, at the price of a little contention between them.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  const bool loopback = is_loopback(s.http_host);
  if (!loopback && s.token_file.empty()) {
    log_line("refusing to listen on " + s.http_host + " without --token-file: off loopback every request needs the token");
    return kUsageError;
  }
  if (const std::string refusal = modbus_refusal(s.modbus); !refusal.empty()) {
    log_line(refusal);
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
    store = Store::open({s.db, s.keep_days, s.store_every_s}, why);
    if (!store) {
      log_line(why);
      return kExitDeviceFault;
    }
  }

  BusState state(device, s.baud, s.polls, s.scan_every_min > 0, names);
  EventStream events(device, s.baud, std::max<std::size_t>(1, s.max_clients / 2));
  Metrics metrics(s.polls, names);
  LogListener log;
  BusListeners listeners;
  listeners.add(state);
  listeners.add(events);
  listeners.add(metrics);
  if (store) listeners.add(*store);
  listeners.add(log);
  // The database's failures and lost rows, at 0 from the start (and without --db, where there are none).
  const Store* kept = store.get();
  metrics.read_at_scrape({"okavin_store_failures_total", MetricType::counter,
                          "Database writes and reads that failed."},
                         [kept] { return kept ? static_cast<double>(kept->health().failures) : 0.0; });
  metrics.read_at_scrape({"okavin_store_dropped_total", MetricType::counter,
                          "Rows that could not be kept: the queue for the database was full, or they could not be written at the end."},
                         [kept] { return kept ? static_cast<double>(kept->health().dropped) : 0.0; });
  // The last Check active stands until this run's first: the page and the API have it from the start.
  if (store)
    if (const auto last = store->last_scan(why)) state.verdict(*last);
  // The counters go on from the last run's counts; this run's are kept as the store closes.
  if (store) metrics.go_on_from(store->kept_counts());

  JobQueue queue(s.queue);
  int mqtt_status = kExitDone;
  auto mqtt = start_mqtt(s, device, names, queue, metrics, mqtt_status);
  if (mqtt_status != kExitDone) return mqtt_status;
  if (mqtt) listeners.add(*mqtt);
  std::unique_ptr<ModbusGateway> modbus;
  const auto counts = [&metrics](int address) { return metrics.counts(address); };
  if (s.modbus.on && !(modbus = ModbusGateway::start(s.modbus, queue, listeners, counts, why))) {
    log_line(why);
    return kExitDeviceFault;
  }
  ApiSettings api_settings;
  api_settings.token = token->token;
  api_settings.tokens_for_reads = !loopback;
  api_settings.names = HostNames(s.http_host, s.allow_hosts);
  api_settings.limits.max_clients = s.max_clients;
  api_settings.limits.per_address = s.max_per_address;
  HttpApi api(api_settings, state, queue, events, metrics, store.get());
  if (!api.bind(s.http_host, s.http_port, why)) {
    log_line(why);
    return kExitDeviceFault;
  }
  const std::string where = host_port(s.http_host, api.port());
  int status = kExitDone;
  {
    const HttpThread http(api);
    log_line("listening on http://" + where + "/, device " + device + " at " + std::to_string(s.baud) + " baud");
    notify_ready("serving " + where + ", device " + device);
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
    try {
      BusMaster master(m, serial, clock, queue, listeners);
      const Watchdog watchdog(master);
      master.run();
    } catch (const std::exception& e) {
      // A fault of this program's: said, and the service ends as after a stop, for systemd to start it again.
      log_line(std::string("internal error: ") + e.what());
      status = kExitDeviceFault;
    }
    notify_stopping();
    log_line("stopping");
    modbus.reset();
  }  // the HTTP side stopped; the store writes what it holds as it closes, and says what it could not
  if (store) store->keep_counts(metrics.counts_to_keep());
  if (mqtt) mqtt->stop();  // every verdict it waited for is in: answered, and offline told
  return status;
}

}  // namespace okavin::service
