#pragma once
// The bus master: the only one that talks on the line. It opens the device and begins as the commands
// do, then runs in turn, never two at once and each whole: Check active at start and on its
// schedule, the operations clients queued (between two refresh passes), and a turn for each poller,
// whose Polling data makes one refresh pass per turn and sweeps again every few minutes. A device that
// goes away brings the line down; it is opened again every second until it is back.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "link/line_settings.hpp"
#include "link/serial_service.hpp"
#include "operations/platform.hpp"
#include "operations/runner.hpp"
#include "service/bus_events.hpp"
#include "service/job_queue.hpp"
#include "service/turns.hpp"

namespace okavin::service {

// Thrown from an operation's wait when the device has gone away: the operation ends between two
// serial calls, as a stop ends it.
struct LineLost {};

struct MasterSettings {
  int port = 0;
  int baud_choice = 3;
  std::vector<int> polls;                  // Polling data start addresses
  Micros scan_every = 60 * 60'000'000LL;   // 0: Check active only on request
  Micros resweep_every = 5 * 60'000'000LL; // a poller's sweep again, so that a node that is back is seen
  Micros reopen_every = 1'000'000;         // a device that is gone is looked for again
  int retries = kDefaultRetries;           // more looks at a verdict that could not be judged
  bool fixed_pauses = false;               // the console's own pauses: no quiet start, no further look
  LineStart start_line;                    // how the line begins once the port is open
  std::function<bool()> stopping;          // true once the service is to end after the exchange in progress
};

class BusMaster {
 public:
  BusMaster(MasterSettings settings, SerialLine& serial, Clock& clock, JobQueue& queue,
            BusListener& listeners);
  ~BusMaster();
  // Runs on the calling thread until `stopping` says so or a stop request ends it between two serial
  // calls; then, on every way out (an exception included, a poller's handed over to this thread),
  // every poller is ended and every queued job answered. Once `stopping` says so, a scan or a
  // refresh pass in progress is cut short between two frames (the scan's answers so far told,
  // marked cut short); a one-node operation runs to its verdict.
  void run();
  // When the master last showed it is not stuck (it waits, pauses or looks for work often), in
  // steady-clock nanoseconds: the watchdog pings systemd only while this is recent.
  std::int64_t last_sign_of_life() const { return alive_.load(); }

 private:
  class Poller;
  // What the master says with each turn it gives a poller, and what the poller says as it gives the
  // turn back.
  enum class Order { go_on, sweep_again, quit };
  struct TurnEnd {
    enum class Why { pass_told, lost_line, stopped, failed, ended } why = Why::ended;
    Micros swept_at = 0;         // when its sweep began
    std::exception_ptr failure;  // what it threw (failed): thrown on here
  };
  using PollerBaton = Baton<Order, TurnEnd>;
  bool stopping() const;
  bool bring_up();
  void set_down(const std::string& reason);
  void watch_line();
  void alive();
  void run_job(Job& job);
  void scheduled_scan();
  void poller_turn();
  void end_pollers();
  JobResult answer(Job& job);
  void tell_activity(std::string operation, int address, std::string client);
  // The pollers as the master knows them (its thread only): what each said last, and whether the line
  // went down since.
  struct PollerSide {
    std::unique_ptr<Poller> poller;
    int start = 0;
    bool swept = false;  // its first turn is its first sweep
    Micros swept_at = 0;
    bool sweep_again = false;
    bool ended = false;
  };

  MasterSettings settings_;
  SerialLine& serial_;
  Clock& clock_;
  JobQueue& queue_;
  BusListener& listeners_;
  HeadlessRunner runner_;  // every operation, the pollers' too, as the commands run them
  PollerBaton baton_;
  std::vector<PollerSide> pollers_;
  std::size_t next_poller_ = 0;
  LineSettings line_{};
  bool up_ = false;
  bool told_ = false;  // a line event was told at least once
  std::string reason_;
  std::atomic<bool> hard_stop_{false};
  bool may_cut_ = false;  // what holds the line now is cut short once the service is to end
  Micros next_scan_ = 0;
  std::atomic<std::int64_t> alive_{0};
};

}  // namespace okavin::service
