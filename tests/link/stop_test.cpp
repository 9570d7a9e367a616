// The stop request: raised by a signal or a poller, and honoured by every long wait of the emulated
// port within one slice.
#include "base/stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "link/scripted_transport.hpp"
#include "link/uart.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using test::Script;
using test::ScriptedTransport;

struct StopTest : ::testing::Test {
  void TearDown() override { take_stop(); }
};

TEST_F(StopTest, SignalRaisesItTheFirstStatusStaysAndTakingClearsIt) {
  raise_stop_on_signal(SIGUSR1, 130);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(stop_requested(), std::optional<int>(130));
  request_stop(143);
  EXPECT_EQ(take_stop(), std::optional<int>(130));
  EXPECT_EQ(stop_requested(), std::nullopt);
  EXPECT_FALSE(stop_pending());
}

TEST_F(StopTest, PollersNestAndTheInnermostIsAsked) {
  int outer = 0, inner = 0;
  auto count = [](void* n) { ++*static_cast<int*>(n); };
  {
    const StopPoller a(count, &outer);
    stop_pending();
    {
      const StopPoller b(count, &inner);
      stop_pending();
    }
    stop_pending();
  }
  stop_pending();
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 1);
}

// The service's bus master and its pollers each install their own poller: a scope on one thread
// neither runs on another nor ends another's.
TEST_F(StopTest, EachThreadHasItsOwnPoller) {
  int mine = 0, theirs = 0;
  auto count = [](void* n) { ++*static_cast<int*>(n); };
  const StopPoller poller(count, &mine);
  std::thread other([&] {
    stop_pending();  // nothing installed here
    const StopPoller own(count, &theirs);
    stop_pending();
  });
  other.join();
  stop_pending();
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(theirs, 1);
}

// A stop raised 300 ms into a two-second wait: the wait ends within the slice after it, having waited
// up to the stop (not a shortcut taken at once).
TEST_F(StopTest, EveryLongWaitOfThePortEndsWithinASliceOfTheStop) {
  constexpr Micros kTimeout = 2'000'000, kStopAt = 300'000;
  const struct {
    const char* name;
    bool dead, stuck;
    int (*call)(Uart&);
  } cases[] = {
      {"receive on a quiet line", false, false, [](Uart& u) { return u.receive(); }},
      {"receive on a dead line", true, false, [](Uart& u) { return u.receive(); }},
      {"send to a device that takes nothing", false, true, [](Uart& u) { return u.send(0x02); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock{1'000'000};
    auto script = std::make_shared<Script>();
    script->write_waits = c.stuck;
    Uart uart(clock, kTimeout, c.dead ? nullptr : std::make_unique<ScriptedTransport>(clock, script));
    uart.initialise(0xE3);
    const Micros t0 = clock.now();
    struct Ctx {
      VirtualClock& clock;
      Micros at;
    } ctx{clock, t0 + kStopAt};
    const StopPoller poller([](void* p) {
      auto& x = *static_cast<Ctx*>(p);
      if (x.clock.now() >= x.at) request_stop(1);
    }, &ctx);
    EXPECT_NE(c.call(uart) & 0x8000, 0) << "the call reports its time-out bit";
    EXPECT_GE(clock.now(), t0 + kStopAt);
    EXPECT_LE(clock.now(), t0 + kStopAt + kStopSlice);
    EXPECT_EQ(take_stop(), std::optional<int>(1));
  }
}

TEST_F(StopTest, SleepEndsAtTheSliceAfterTheStopOrAtItsDeadline) {
  VirtualClock clock{0};
  EXPECT_TRUE(sleep_unless_stopped(clock, 1'000'000));
  EXPECT_EQ(clock.now(), 1'000'000);
  const StopPoller poller([](void* c) {
    if (static_cast<VirtualClock*>(c)->now() >= 1'120'000) request_stop(1);
  }, &clock);
  EXPECT_FALSE(sleep_unless_stopped(clock, 5'000'000));
  EXPECT_EQ(clock.now(), 1'150'000);
}

struct SignalPolicy : okavin::test::RealTime<SignalPolicy> {};

// The programs' one policy, in a child of its own: each of SIGINT, SIGTERM and SIGHUP asks for a stop
// with its status and the program goes on; a second signal while that stop is pending ends it at
// once with that status; SIGQUIT ends it at once.
TEST_F(SignalPolicy, TheFirstSignalAsksTheSecondEndsSigquitEndsAtOnce) {
  const struct {
    int first, second;
    int pending;  // the stop the first one raised
    int status;   // the exit status
  } cases[] = {{SIGTERM, SIGTERM, 143, 143}, {SIGHUP, SIGTERM, 129, 143},
               {SIGINT, SIGINT, 1, 1},       {SIGQUIT, 0, -1, 131}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const pid_t child = ::fork();
    if (child == 0) {
      install_stop_signals(1);
      ::raise(c.first);
      if (stop_requested() != std::optional<int>(c.pending)) ::_exit(90);  // not asked as it should be
      ::raise(c.second);
      ::_exit(91);  // the second signal did not end it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
}  // namespace okavin
