// The bus master on a simulated line and the virtual clock: what clients queue runs between two
// refresh passes, each operation whole and in arrival order, and the refresh goes on after them
// without a new sweep; a line that goes away brings the line down, answers what waits with 503,
// leaves the readings stale and comes back by itself with a new sweep.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "link/bios_serial.hpp"
#include "nodes/demo.hpp"
#include "protocol/frame.hpp"
#include "service/bus_master.hpp"
#include "service/bus_state.hpp"
#include "support/sim_line.hpp"

namespace okavin::service {
namespace {

// Hears the master and lets a test act at the end of a given pass.
struct Script final : BusListener {
  std::vector<std::pair<bool, std::string>> lines;
  std::vector<PassResult> passes;
  std::vector<VerdictEvent> verdicts;
  std::function<void(int pass)> at_pass;
  void line(bool up, const std::string& reason) override { lines.push_back({up, reason}); }
  void pass(const PassResult& p) override {
    passes.push_back(p);
    if (at_pass) at_pass(static_cast<int>(passes.size()));
  }
  void verdict(const VerdictEvent& v) override { verdicts.push_back(v); }
};

struct Rig {
  SimLine sim{BusOptions{demo_nodes()}, 1'000'000};
  std::unique_ptr<SerialLine> serial = make_bios_serial(PortOptions{}, sim.clock(), sim.factory());
  JobQueue queue{16};
  Script script;
  BusState state{"sim", 9600};
  BusListeners listeners;
  bool stop = false;
  Rig() {
    listeners.add(script);
    listeners.add(state);
  }
  MasterSettings settings(std::vector<int> polls) {
    MasterSettings m;
    m.polls = std::move(polls);
    m.scan_every = 0;
    m.start_line = [](Platform& io, int port, int baud_choice) { return start_line(io, port, baud_choice); };
    m.stopping = [this] { return stop; };
    return m;
  }
  std::future<JobResult> push(std::string command, std::vector<std::string> operands) {
    auto job = std::make_unique<Job>();
    job->command = std::move(command);
    job->operands = std::move(operands);
    std::string why;
    auto f = queue.push(std::move(job), why);
    EXPECT_TRUE(f) << why;
    return std::move(*f);
  }
};

// While the line is down: what the readings say then; the device is back by the next look.
struct DownWatch final : BusListener {
  explicit DownWatch(Rig& r) : rig(r) {}
  void line(bool up, const std::string&) override {
    if (up) return;
    readings.push_back(rig.state.readings({}).dump());
    rig.sim.set_dead(false);
  }
  Rig& rig;
  std::vector<std::string> readings;
};

constexpr Micros kNever = std::numeric_limits<Micros>::max();

bool is(const SentFrame& f, int address, int code) {
  return f.bytes.size() >= 3 && f.bytes[1] == address && f.bytes[2] == code;
}

TEST(BusMaster, QueuedOperationsRunWholeBetweenTwoPassesAndTheRefreshGoesOn) {
  Rig rig;
  std::vector<std::future<JobResult>> done;
  rig.script.at_pass = [&](int pass) {
    if (pass == 2) {
      done.push_back(rig.push("relay", {"1b", "on"}));
      done.push_back(rig.push("relay", {"5", "off"}));
      done.push_back(rig.push("preset", {"3", "123456"}));
      done.push_back(rig.push("relay", {"40", "on"}));  // nobody there
    }
    if (pass == 4) rig.stop = true;
  };
  BusMaster master(rig.settings({1}), *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();

  ASSERT_EQ(done.size(), 4u);
  const std::vector<std::pair<int, bool>> expected = {{0x1b, true}, {5, true}, {3, true}, {0x40, false}};
  for (std::size_t i = 0; i < done.size(); ++i) {
    const JobResult r = done[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["address"], expected[i].first);
    EXPECT_EQ(r.body["answered"], expected[i].second) << r.body.dump();
    EXPECT_EQ(r.body["judged"], true);
  }
  ASSERT_GE(rig.script.passes.size(), 4u);

  // On the wire: the start-up frame, one sweep, two passes of nine polls, then each operation's
  // frame and its probe, in arrival order, then the refresh again, with no sweep in between.
  const auto frames = rig.sim.sent_frames();
  std::size_t first = 0;
  while (first < frames.size() && !is(frames[first], 0x1b, kRelayOn)) ++first;
  ASSERT_LT(first + 8, frames.size());
  const std::vector<std::pair<int, int>> ops = {{0x1b, kRelayOn}, {0x1b, kPoll}, {5, kRelayOff}, {5, kPoll},
                                                {3, kPreset},     {3, kPoll},    {0x40, kRelayOn}, {0x40, kPoll}};
  for (std::size_t i = 0; i < ops.size(); ++i)
    EXPECT_TRUE(is(frames[first + i], ops[i].first, ops[i].second)) << "frame " << first + i;
  EXPECT_TRUE(is(frames[first - 1], 9, kPoll)) << "the operations follow the end of a pass";
  EXPECT_TRUE(is(frames[first + ops.size()], 1, kPoll)) << "the next pass follows them";
  int sweeps = 0;  // only the sweep polls 0c, and once: the frame after the eleventh probe
  for (const auto& f : frames) sweeps += is(f, 0x0c, kPoll);
  EXPECT_EQ(sweeps, 1);

  // The readings are what the nodes hold: node 3 counts on from the preset value it took.
  const auto& last = rig.script.passes.back();
  ASSERT_EQ(last.nodes.size(), 9u);
  for (const auto& n : last.nodes) {
    EXPECT_TRUE(n.reading.has_value()) << n.address << ": " << n.reason;
    EXPECT_EQ(n.answered, true);
  }
  const long preset_then = std::stol(*last.nodes[2].reading);
  EXPECT_GE(preset_then, 123456);
  EXPECT_LT(preset_then, 123556);
}

// Two pollers take turns a pass at a time, each pass whole, and each sweeps again on its schedule.
TEST(BusMaster, PollersTakeTurnsAPassAtATimeAndSweepAgainOnTheirSchedule) {
  Rig rig;
  rig.script.at_pass = [&](int pass) { rig.stop = pass == 16; };
  MasterSettings m = rig.settings({1, 0x10});
  m.resweep_every = 3'000'000;
  BusMaster master(m, *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();
  ASSERT_EQ(rig.script.passes.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(rig.script.passes[i].start, i % 2 ? 0x10 : 1) << i;
  // Within a sweep each address is polled twice in a row, then the next; within a pass each shown
  // node after the one before: a frame of the other poller's in between would break the run.
  const auto frames = rig.sim.sent_frames();
  int sweeps_from_1 = 0, sweeps_from_10 = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const int a = frames[i].bytes[1], before = frames[i - 1].bytes[1];
    if (a != 1 && a != 0x10 && frames[i].bytes[2] == kPoll) {
      EXPECT_TRUE(before == a || before == a - 1) << "frame " << i << " to " << a << " after one to " << before;
    }
    sweeps_from_1 += is(frames[i], 0x0c, kPoll);   // each sweep's last frame
    sweeps_from_10 += is(frames[i], 0x1b, kPoll);
  }
  EXPECT_GE(sweeps_from_1, 2);
  EXPECT_GE(sweeps_from_10, 2);
}

TEST(BusMaster, ALineThatGoesAwayComesBackByItselfWithANewSweep) {
  Rig rig;
  std::future<JobResult> refused;
  rig.script.at_pass = [&](int pass) {
    if (pass == 2) {
      rig.sim.set_dead(true);
      refused = rig.push("relay", {"1b", "on"});  // waits for the line, which goes down meanwhile
    }
    if (pass == 4) rig.stop = true;
  };
  DownWatch down(rig);
  rig.listeners.add(down);
  BusMaster master(rig.settings({1}), *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();

  const JobResult r = refused.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("line down: ", 0), 0u) << r.body.dump();
  // up, down, up: each way told once.
  ASSERT_GE(rig.script.lines.size(), 3u);
  EXPECT_TRUE(rig.script.lines[0].first);
  EXPECT_FALSE(rig.script.lines[1].first);
  EXPECT_FALSE(rig.script.lines[1].second.empty());
  EXPECT_TRUE(rig.script.lines.back().first);
  ASSERT_FALSE(down.readings.empty());
  EXPECT_NE(down.readings[0].find("\"stale\":true"), std::string::npos);
  EXPECT_EQ(down.readings[0].find("\"stale\":false"), std::string::npos);
  // After the line came back the refresh began with a sweep of its own, and reads every node again.
  int sweeps = 0;
  for (const auto& f : rig.sim.sent_frames()) sweeps += is(f, 0x0c, kPoll);
  EXPECT_EQ(sweeps, 2);
  for (const auto& n : rig.script.passes.back().nodes) EXPECT_TRUE(n.reading.has_value()) << n.address;
  EXPECT_EQ(rig.state.readings({}).dump().find("\"stale\":true"), std::string::npos);
}

// Hears what holds the line, as it begins.
struct OnActivity final : BusListener {
  std::function<void(const Activity&)> heard;
  void activity(const Activity& now) override {
    if (!now.idle()) heard(now);
  }
};

std::future<JobResult> push_from(Rig& rig, const std::string& client, std::string command,
                                 std::vector<std::string> operands = {}) {
  auto job = std::make_unique<Job>();
  job->command = std::move(command);
  job->operands = std::move(operands);
  job->client = client;
  std::string why;
  auto f = rig.queue.push(std::move(job), why);
  EXPECT_TRUE(f) << why;
  return std::move(*f);
}

// A scan asked while one waits (the schedule's first, here) or runs joins it: one sweep on the wire
// answers everyone, and its verdict names them all. What else was asked runs after it.
TEST(BusMaster, AScanAskedWhileOneWaitsOrRunsJoinsIt) {
  Rig rig;
  std::future<JobResult> waiting = push_from(rig, "a", "scan"), joined, relay;
  OnActivity on;
  on.heard = [&](const Activity& now) {
    if (now.operation == "scan" && !joined.valid()) {
      joined = push_from(rig, "b", "scan");
      relay = push_from(rig, "c", "relay", {"5", "on"});
    }
  };
  rig.listeners.add(on);
  MasterSettings m = rig.settings({});
  m.scan_every = 3600'000'000LL;
  m.stopping = [&] { return relay.valid() && relay.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  BusMaster master(m, *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();

  const JobResult first = waiting.get(), second = joined.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(relay.get().status, 200);
  int sweeps = 0;
  for (const auto& f : rig.sim.sent_frames()) sweeps += is(f, 0xff, kCheckActive);
  EXPECT_EQ(sweeps, 1);
  ASSERT_EQ(rig.script.verdicts.size(), 2u);
  EXPECT_EQ(rig.script.verdicts[0].command, "scan");
  EXPECT_EQ(rig.script.verdicts[0].client, "schedule, a, b");
  EXPECT_EQ(rig.script.verdicts[1].command, "relay");
}

// From the first moment the state says what holds the line or waits for it: the schedule's first
// scan before the line is even up, then the scan running, then each poller's sweep and passes.
TEST(BusMaster, TheStateSaysWhatHoldsTheLineFromTheFirstMoment) {
  Rig rig;
  BusState state{"sim", 9600, {1}, true};
  rig.listeners.add(state);
  EXPECT_EQ(state.status({})["scan"], "waiting");
  EXPECT_EQ(state.nodes({}), Json({{"time", nullptr}, {"scan", "waiting"}}));
  EXPECT_EQ(state.readings({})["scan"], "waiting");
  EXPECT_EQ(state.status({})["polls"], Json::parse(R"([{"start":1,"nodes":[1,2,3,4,5,6,7,8,9]}])"));

  std::vector<Json> seen;  // the status while each thing holds the line
  OnActivity on;
  on.heard = [&](const Activity&) { seen.push_back(state.status({})); };
  rig.listeners.add(on);
  std::vector<Json> during_passes;
  rig.script.at_pass = [&](int pass) {
    during_passes.push_back(state.status({})["running"]);
    rig.stop = pass == 2;
  };
  MasterSettings m = rig.settings({1});
  m.scan_every = 3600'000'000LL;
  BusMaster master(m, *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();

  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["running"]["operation"], "scan");
  EXPECT_EQ(seen[0]["running"]["client"], "schedule");
  EXPECT_EQ(seen[0]["scan"], "running");
  EXPECT_EQ(seen[1]["running"]["operation"], "sweep");
  EXPECT_EQ(seen[1]["running"]["start"], 1);
  EXPECT_TRUE(seen[1]["scan"].is_null());
  EXPECT_EQ(seen[2]["running"]["operation"], "pass");
  ASSERT_EQ(during_passes.size(), 2u);
  EXPECT_EQ(during_passes[0]["operation"], "sweep") << "the first pass is the sweep's turn";
  EXPECT_EQ(during_passes[1]["operation"], "pass");
  const Json nodes = state.nodes({});
  EXPECT_TRUE(nodes["scan"].is_null());
  EXPECT_TRUE(nodes["present"].is_array());
  EXPECT_TRUE(state.status({})["running"].is_null()) << "nothing holds the line once it has stopped";
}

// A stop of the service cuts a scan short between two frames: its client hears what it had judged so
// far, marked cut short, and no frame goes out after the one it had come to.
TEST(BusMaster, AStopCutsAScanShortBetweenTwoFramesWithItsAnswersSoFar) {
  Rig rig;
  Micros cut_at = kNever;
  struct AtLineUp final : BusListener {
    std::function<void()> up;
    void line(bool is_up, const std::string&) override {
      if (is_up) up();
    }
  } at_line_up;
  at_line_up.up = [&] { cut_at = rig.sim.clock().now() + 3'000'000; };  // some way into the sweep
  rig.listeners.add(at_line_up);
  MasterSettings m = rig.settings({});
  m.stopping = [&] { return rig.sim.clock().now() >= cut_at; };
  auto scan = rig.push("scan", {});
  BusMaster master(m, *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  master.run();

  const JobResult r = scan.get();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["complete"], false);
  const int cut_after = r.body["cut_short_after"].get<int>();
  ASSERT_GT(cut_after, 0x1b) << "cut too early to tell anything";
  ASSERT_LT(cut_after, 0xff) << "not cut: the sweep went on to its end";
  EXPECT_EQ(r.body["present"], Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 27}));
  ASSERT_EQ(rig.script.verdicts.size(), 1u);
  EXPECT_EQ(rig.script.verdicts[0].body, r.body) << "kept as it was answered";
  const auto frames = rig.sim.sent_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(is(frames.back(), cut_after, kCheckActive)) << "the last frame is the one it had come to";
  for (const auto& f : frames) EXPECT_EQ(f.bytes.size(), 6u) << "every frame whole";
}

// Whatever a poller throws goes back to the master with the turn, and out of run(): every poller
// is ended and joined, and whoever waits for a verdict is answered.
TEST(BusMaster, WhatAPollerThrowsEndsTheRunWithEveryThreadJoinedAndEveryJobAnswered) {
  Rig rig;
  std::future<JobResult> waiting;
  rig.script.at_pass = [&](int pass) {
    if (pass == 1) waiting = rig.push("relay", {"5", "on"});
    if (pass == 2) throw std::runtime_error("a fault in the refresh");
  };
  BusMaster master(rig.settings({1, 0x10}), *rig.serial, rig.sim.clock(), rig.queue, rig.listeners);
  EXPECT_THROW(master.run(), std::runtime_error);
  ASSERT_TRUE(waiting.valid());
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(rig.queue.size(), 0u);
  std::string why;
  auto job = std::make_unique<Job>();
  EXPECT_FALSE(rig.queue.push(std::move(job), why)) << "the queue takes no more";
  EXPECT_EQ(why, "the service is stopping");
}

}  // namespace
}  // namespace okavin::service
