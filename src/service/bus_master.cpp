#include "service/bus_master.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/stop.hpp"
#include "console/scripted_keys.hpp"
#include "operations/platform.hpp"
#include "operations/verdicts.hpp"
#include "protocol/hex.hpp"

namespace okavin::service {
namespace {
constexpr Micros kNever = std::numeric_limits<Micros>::max();

// While it lives, the service's stop cuts what holds the line short (a scan, a refresh pass).
struct MayCut {
  explicit MayCut(bool& cut) : flag(cut) { flag = true; }
  ~MayCut() { flag = false; }
  MayCut(const MayCut&) = delete;
  MayCut& operator=(const MayCut&) = delete;
  bool& flag;
};
}  // namespace

// One Polling data on a thread of its own, which makes serial calls only while it holds the turn.
// Whatever ends its turn (a pass told, the line lost, a stop, an exception) goes back to the master
// with the turn; the thread ends only when the master says so, or after it failed.
class BusMaster::Poller {
 public:
  Poller(BusMaster& master, int id, int start) : master_(master), id_(id), start_(start) {
    thread_ = std::thread([this] { main(); });
  }
  ~Poller() {
    if (thread_.joinable()) thread_.join();
  }
  int id() const { return id_; }

 private:
  void main() {
    PollerBaton& baton = master_.baton_;
    Order order = baton.wait_for(id_);
    while (order != Order::quit) {
      TurnEnd end{TurnEnd::Why::pass_told, master_.clock_.now(), nullptr};
      auto began = std::chrono::system_clock::now();  // this pass's: the sweep's, first
      // Each pass ends inside the refresh: the turn goes back to the master, which runs what was
      // queued meanwhile; when the turn comes back the refresh goes on, or ends for a new sweep.
      auto on_pass = [&](const PollPass& pass) {
        const auto now = std::chrono::system_clock::now();
        master_.listeners_.pass(pass_result(pass, now, std::chrono::duration<double>(now - began).count()));
        order = baton.hand_back(id_, end);
        // The next pass is timed from here: the time the turn spent elsewhere is not this pass's.
        began = std::chrono::system_clock::now();
        return order == Order::go_on;
      };
      try {
        master_.runner_.poll({hex2(start_)}, master_.line_, on_pass);
      } catch (const LineLost&) {
        end.why = TurnEnd::Why::lost_line;
      } catch (const ProgramExit&) {
        end.why = TurnEnd::Why::stopped;
      } catch (...) {
        end.why = TurnEnd::Why::failed;
        end.failure = std::current_exception();
        baton.give_back(std::move(end));
        return;
      }
      if (order == Order::quit) break;
      // Ended for a new sweep: it begins now, in this same turn. Ended by the line or a stop: the
      // master hears of it first.
      if (end.why != TurnEnd::Why::pass_told) order = baton.hand_back(id_, end);
    }
    baton.give_back({});
  }

  BusMaster& master_;
  int id_;
  int start_;
  std::thread thread_;
};

BusMaster::BusMaster(MasterSettings settings, SerialLine& serial, Clock& clock, JobQueue& queue,
                     BusListener& listeners)
    : settings_(std::move(settings)),
      serial_(serial),
      clock_(clock),
      queue_(queue),
      listeners_(listeners),
      runner_(serial, clock, {settings_.port, settings_.retries, settings_.fixed_pauses}, [this] { watch_line(); }) {}

BusMaster::~BusMaster() { end_pollers(); }

bool BusMaster::stopping() const {
  return hard_stop_ || stop_requested() || (settings_.stopping && settings_.stopping());
}

void BusMaster::alive() {
  alive_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Runs before every wait of every operation: between two frames, or two receives.
void BusMaster::watch_line() {
  alive();
  if (serial_.lost(settings_.port)) throw LineLost{};
  if (may_cut_ && settings_.stopping && settings_.stopping()) throw ProgramExit{kExitDone};
}

void BusMaster::set_down(const std::string& reason) {
  if (told_ && !up_ && reason == reason_) return;
  up_ = false;
  told_ = true;
  reason_ = reason;
  queue_.refuse_with("line down: " + reason);
  queue_.fail_all(503, "line down: " + reason);
  // Every poller sweeps again once the line is back: what the nodes are now is not known.
  for (auto& p : pollers_) p.sweep_again = true;
  listeners_.line(false, reason);
}

bool BusMaster::bring_up() {
  const std::string failure = serial_.open(settings_.port);
  if (!failure.empty()) {
    set_down(failure);
    return false;
  }
  try {
    line_ = runner_.begin(settings_.start_line, settings_.baud_choice);
  } catch (const LineLost&) {
    set_down("the device went away");
    return false;
  } catch (const ProgramExit&) {
    hard_stop_ = true;
    return false;
  }
  if (serial_.lost(settings_.port)) {
    set_down("the device went away");
    return false;
  }
  up_ = true;
  told_ = true;
  reason_.clear();
  queue_.refuse_with("");
  listeners_.line(true, "");
  return true;
}

void BusMaster::tell_activity(std::string operation, int address, std::string client) {
  listeners_.activity({std::move(operation), address, std::chrono::system_clock::now(), std::move(client)});
}

JobResult BusMaster::answer(Job& job) {
  VerdictEvent v;
  v.command = job.command;
  v.client = queue_.clients(job);
  const Micros began = clock_.now();
  std::vector<std::pair<int, Verdict>> verdicts;
  if (job.command == "scan") {
    ScanVerdicts scan;
    const MayCut cut(may_cut_);
    try {
      scan = runner_.scan(line_);
      v.body = scan_json(scan);
    } catch (const ProgramExit&) {
      // Cut short between two frames: what it had judged so far is told, and kept, as such.
      hard_stop_ = true;
      scan = runner_.scan_so_far();
      v.body = scan_json(scan, runner_.scan_reached());
    }
    verdicts = scan.all();
  } else {
    const Verdict verdict = runner_.answer(job.command, job.operands, line_).verdict();
    v.address = *node_address(job.operands[0]);
    v.body = answer_json(job.command, v.address, job.operands, verdict);
    verdicts = {{v.address, verdict}};
  }
  v.outcome = outcome_of(verdicts);
  v.verdicts = std::move(verdicts);
  v.seconds = static_cast<double>(clock_.now() - began) / 1e6;
  v.time = std::chrono::system_clock::now();
  listeners_.verdict(v);
  return {200, v.body};
}

void BusMaster::run_job(Job& job) {
  // Everyone who waits for the verdict is answered on every way out, a fault of this program's too.
  struct Answer {
    JobQueue& queue;
    Job& job;
    JobResult result{500, {{"error", "internal error"}}};
    ~Answer() { queue.finish(job, result); }
  } answered{queue_, job};
  JobResult& result = answered.result;
  tell_activity(job.command, job.operands.empty() ? -1 : node_address(job.operands[0]).value_or(-1), job.client);
  struct Idle {
    BusMaster& master;
    ~Idle() { master.tell_activity({}, -1, {}); }
  } idle{*this};
  try {
    result = answer(job);
  } catch (const LineLost&) {
    set_down("the device went away");
    result = {503, {{"error", "line down: " + reason_}}};
  } catch (const ProgramExit&) {
    hard_stop_ = true;
    result = {503, {{"error", "the service is stopping"}}};
  } catch (const ScriptEnded&) {
    result = {500, {{"error", "the operation's prompt did not take the operands"}}};
  }
}

void BusMaster::scheduled_scan() {
  // A scan a client asked for, waiting, is this one: one scan answers both.
  const auto job = queue_.scan_now("schedule");
  run_job(*job);
  const Micros now = clock_.now();
  next_scan_ = next_scan_ + settings_.scan_every > now ? next_scan_ + settings_.scan_every
                                                      : now + settings_.scan_every;
}

void BusMaster::poller_turn() {
  PollerSide& p = pollers_[next_poller_++ % pollers_.size()];
  if (p.ended) return;
  const bool sweep = p.sweep_again || !p.swept || clock_.now() - p.swept_at >= settings_.resweep_every;
  p.sweep_again = false;
  p.swept = true;
  TurnEnd end;
  {
    const MayCut cut(may_cut_);
    tell_activity(sweep ? "sweep" : "pass", p.start, {});
    end = baton_.hand_to(p.poller->id(), sweep ? Order::sweep_again : Order::go_on);
    tell_activity({}, -1, {});
  }
  p.swept_at = end.swept_at;
  switch (end.why) {
    case TurnEnd::Why::pass_told: break;
    case TurnEnd::Why::lost_line: set_down("the device went away"); break;
    case TurnEnd::Why::stopped: hard_stop_ = true; break;
    case TurnEnd::Why::failed:
    case TurnEnd::Why::ended:
      p.ended = true;
      if (end.failure) std::rethrow_exception(end.failure);
      break;
  }
}

void BusMaster::end_pollers() {
  for (auto& p : pollers_)
    if (!p.ended) {
      baton_.hand_to(p.poller->id(), Order::quit);
      p.ended = true;
    }
  pollers_.clear();  // each joined
}

void BusMaster::run() {
  // On every way out, an exception included: no poller left waiting for a turn, no client for a verdict.
  struct End {
    BusMaster& master;
    ~End() {
      master.end_pollers();
      master.queue_.fail_all(503, "the service is stopping", true);
    }
  } end{*this};
  for (std::size_t i = 0; i < settings_.polls.size(); ++i)
    pollers_.push_back({std::make_unique<Poller>(*this, static_cast<int>(i) + 1, settings_.polls[i]), settings_.polls[i]});
  next_scan_ = settings_.scan_every > 0 ? clock_.now() : kNever;
  while (!stopping()) {
    alive();
    if (!up_ && !bring_up()) {
      // Looked for again after a while; a stop is heard meanwhile.
      const Micros until = clock_.now() + settings_.reopen_every;
      while (!stopping() && clock_.now() < until) {
        alive();
        clock_.sleep_until(std::min(until, clock_.now() + 50'000));
      }
      continue;
    }
    if (clock_.now() >= next_scan_) {
      scheduled_scan();
      continue;
    }
    // What clients queued runs between two passes, in arrival order, each whole; no more than were
    // waiting now, so that a stream of requests cannot hold the refresh off for ever.
    bool ran = false;
    for (std::size_t n = queue_.size(); n > 0 && up_ && !stopping(); --n) {
      auto job = queue_.pop();
      if (!job) break;
      run_job(*job);
      ran = true;
    }
    if (ran || !up_ || stopping()) continue;
    if (pollers_.empty()) {
      const Micros left = next_scan_ == kNever ? 100'000 : std::min<Micros>(100'000, next_scan_ - clock_.now());
      if (auto job = queue_.pop(std::chrono::milliseconds(std::max<Micros>(left / 1000, 1)))) run_job(*job);
      continue;
    }
    poller_turn();
  }
}

}  // namespace okavin::service
