// The store in this process, on files of a test's own: one row per node per span, paging either way,
// the verdicts as clients read them, the last whole scan back after a restart, pruning, and a lock
// held by another program: what waits is bounded, what overflows is counted, and the rest is written
// once the lock is gone.
#include "service/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serve_process.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time some hours back, at the start of a minute: spans of 60 s begin there.
SystemTime minute_ago_hours(int hours) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(hours);
  return std::chrono::time_point_cast<std::chrono::minutes>(t);
}

PolledNode node(int address, SystemTime t, std::optional<std::string> reading) {
  PolledNode n;
  n.address = address;
  n.time = t;
  n.reading = std::move(reading);
  n.answered = true;
  if (!n.reading) n.reason = "the reply was not where the reading is taken from";
  return n;
}

PassResult pass_of(std::vector<PolledNode> nodes) {
  PassResult p;
  p.nodes = std::move(nodes);
  return p;
}

Json all(std::unique_ptr<StoredRows> rows) {
  Json out = Json::array();
  if (!rows) return nullptr;
  while (auto row = rows->next()) out.push_back(Json::parse(row->dump()));
  return out;
}

std::vector<std::string> readings_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["reading"].is_string() ? r["reading"].get<std::string>() : "null");
  return out;
}

struct StoreTest : okavin::test::RealTime<StoreTest, ::testing::Test> {
  TempDir dir;
  std::string path = dir.path + "/readings.db";
  std::string why;
  std::unique_ptr<Store> open(int store_every_s, int keep_days = 365, std::size_t queue_rows = 20000) {
    auto store = Store::open({path, keep_days, store_every_s, queue_rows}, why);
    EXPECT_TRUE(store) << why;
    return store;
  }
};

// Of each node, the last reading of each span; a pass that brought no reading does not put one
// aside; what the last span holds is written at the end.
TEST_F(StoreTest, OneRowPerNodePerSpanTheLastReadingOfIt) {
  const SystemTime t0 = minute_ago_hours(2);
  {
    auto store = open(60);
    store->pass(pass_of({node(5, t0, "000001"), node(6, t0, "000101")}));
    store->pass(pass_of({node(5, t0 + seconds(10), "000002"), node(6, t0 + seconds(10), "000102")}));
    store->pass(pass_of({node(5, t0 + seconds(20), std::nullopt), node(6, t0 + seconds(59), "000103")}));
    store->pass(pass_of({node(5, t0 + seconds(70), "000003"), node(6, t0 + seconds(60), "000104")}));
  }
  auto store = open(60);
  EXPECT_EQ(readings_of(all(store->readings(5, {}, 0, why))), (std::vector<std::string>{"000002", "000003"})) << why;
  EXPECT_EQ(readings_of(all(store->readings(6, {}, 0, why))), (std::vector<std::string>{"000103", "000104"})) << why;
  const Json rows = all(store->readings(5, {}, 0, why));
  EXPECT_EQ(rows[0]["time"], iso_utc(t0 + seconds(10)));
}

TEST_F(StoreTest, PagesEitherWayWithinSinceAndUntil) {
  const SystemTime t0 = minute_ago_hours(3);
  {
    auto store = open(0);
    for (int i = 0; i < 10; ++i) {
      char reading[8];
      std::snprintf(reading, sizeof reading, "%06d", i);
      store->pass(pass_of({node(5, t0 + seconds(i), reading), node(7, t0 + seconds(i), "999999")}));
    }
    store->flush();
    EXPECT_EQ(store->health().failing, "");
  }
  auto store = open(0);
  const long long ms0 = epoch_ms(t0);
  const struct {
    const char* name;
    Page page;
    long long every_ms;
    std::vector<std::string> readings;
  } cases[] = {
      {"all, oldest first", {}, 0,
       {"000000", "000001", "000002", "000003", "000004", "000005", "000006", "000007", "000008", "000009"}},
      {"the three newest", {0, Page{}.until_ms, 3, true}, 0, {"000009", "000008", "000007"}},
      {"the three oldest", {0, Page{}.until_ms, 3, false}, 0, {"000000", "000001", "000002"}},
      {"since taken, until not", {ms0 + 2000, ms0 + 5000, 1000, false}, 0, {"000002", "000003", "000004"}},
      {"the page before the newest three", {0, ms0 + 7000, 2, true}, 0, {"000006", "000005"}},
      {"the last of each four seconds", {ms0, Page{}.until_ms, 1000, false}, 4000, {"000003", "000007", "000009"}},
      {"the same, newest first", {ms0, Page{}.until_ms, 2, true}, 4000, {"000009", "000007"}},
  };
  for (const auto& c : cases) {
    // Spans of `every` are counted from the epoch: t0 is on a minute, so on a span of four seconds.
    EXPECT_EQ(readings_of(all(store->readings(5, c.page, c.every_ms, why))), c.readings) << c.name << why;
  }
}

TEST_F(StoreTest, VerdictsAsClientsReadThemAndTheLastWholeScanAfterARestart) {
  const SystemTime t0 = minute_ago_hours(1);
  const Json whole_scan = {{"command", "scan"}, {"present", {5}}, {"looks", {{"5", 2}, {"9", 3}}}, {"complete", true}};
  const Json relay = {{"command", "relay"}, {"address", 5}, {"relay", "on"}, {"answered", true}, {"looks", 2}};
  {
    auto store = open(60);
    VerdictEvent scan{"scan", -1, Outcome::answered, whole_scan, {}, 7.5, t0, "schedule"};
    VerdictEvent on{"relay", 5, Outcome::answered, relay, {}, 0.2, t0 + seconds(5), "127.0.0.1:4000"};
    Json cut = whole_scan;
    cut["complete"] = false;
    cut["cut_short_after"] = 0x30;
    VerdictEvent cut_short{"scan", -1, Outcome::answered, cut, {}, 2.0, t0 + seconds(9), "127.0.0.1:4001"};
    for (const auto* v : {&scan, &on, &cut_short}) store->verdict(*v);
  }
  auto store = open(60);
  const Json newest = all(store->verdicts({0, Page{}.until_ms, 2, true}, why));
  ASSERT_EQ(newest.size(), 2u) << why;
  EXPECT_EQ(newest[0]["verdict"]["complete"], false);
  EXPECT_FALSE(newest[0].contains("address")) << "a scan has none";
  EXPECT_EQ(newest[1], Json({{"time", iso_utc(t0 + seconds(5))}, {"operation", "relay"}, {"address", 5},
                             {"looks", 2}, {"verdict", relay}, {"client", "127.0.0.1:4000"}}));
  const Json oldest = all(store->verdicts({0, Page{}.until_ms, 1, false}, why));
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0]["looks"], 3) << "a scan's: the most any address took";

  // A scan cut short by the last stop does not stand for the bus: the whole one before it does.
  const auto last = store->last_scan(why);
  ASSERT_TRUE(last) << why;
  EXPECT_EQ(last->body, whole_scan);
  EXPECT_EQ(iso_utc(last->time), iso_utc(t0));
}

// The nodes' counts kept as a run ends are the next run's: taken out as they are read, so that a run
// that is killed (and keeps none) leaves none for the one after it; a run that ends before it gives
// counts of its own keeps those it took.
TEST_F(StoreTest, TheCountsKeptAtTheEndAreTheNextRunsOnly) {
  const auto equal = [](const KeptCounts& a, const KeptCounts& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [address, k] : a)
      if (!b.count(address) || b.at(address).total != k.total || b.at(address).counted_to != k.counted_to) return false;
    return true;
  };
  const KeptCounts counts = {{5, {1234, 999'990}}, {0x1b, {7, std::nullopt}}};
  open(60)->keep_counts(counts);
  EXPECT_TRUE(equal(open(60)->kept_counts(), counts));  // and kept again as it closes
  {
    auto next = open(60);
    EXPECT_TRUE(equal(next->kept_counts(), counts));
    next->keep_counts({{5, {1300, 64}}});
  }
  const pid_t killed = ::fork();
  if (killed == 0) {
    std::string w;
    auto store = Store::open({path}, w);
    ::_exit(store && equal(store->kept_counts(), {{5, {1300, 64}}}) ? 0 : 1);  // no destructor runs
  }
  int status = -1;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(open(60)->kept_counts().empty());
}

TEST_F(StoreTest, RowsOlderThanKeepDaysArePruned) {
  const auto now = std::chrono::system_clock::now();
  {
    auto store = open(0, 365);
    store->pass(pass_of({node(5, now - std::chrono::hours(72), "000001")}));
    store->pass(pass_of({node(5, now - std::chrono::hours(1), "000002")}));
  }
  auto kept = open(0, 2);
  EXPECT_EQ(readings_of(all(kept->readings(5, {}, 0, why))), std::vector<std::string>{"000002"});
  EXPECT_TRUE(Store::open({dir.path + "/no/such/folder/db"}, why) == nullptr);
  EXPECT_NE(why.find("cannot use the database"), std::string::npos);
}

// Another program holds the database (BEGIN EXCLUSIVE): the store says so at once and keeps what
// comes, up to its bound, the oldest dropped and counted; once the lock is gone everything kept is
// written and the failure no longer shown.
TEST_F(StoreTest, ALockHeldElsewhereIsSaidAndWhatWaitsIsWrittenWhenItClears) {
  auto store = open(0, 365, 5);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const SystemTime t0 = minute_ago_hours(1);
  // The first row's write fails before the rest come, so that none of them is in a write then (a row
  // that comes to a full queue while all of it is being written is the one that goes).
  store->pass(pass_of({node(5, t0, "000000")}));
  store->flush();
  for (int i = 1; i < 8; ++i) store->pass(pass_of({node(5, t0 + seconds(i), "00000" + std::to_string(i))}));
  store->flush();
  const StoreHealth locked = store->health();
  EXPECT_NE(locked.failing.find("database is locked"), std::string::npos) << locked.failing;
  EXPECT_GE(locked.failures, 1);
  EXPECT_EQ(locked.dropped, 3);
  EXPECT_EQ(locked.queued, 5u);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  store->flush();
  const StoreHealth cleared = store->health();
  EXPECT_EQ(cleared.failing, "");
  EXPECT_EQ(cleared.queued, 0u);
  const auto kept = readings_of(all(store->readings(5, {}, 0, why)));
  ASSERT_EQ(kept.size(), 5u) << why;
  EXPECT_EQ(kept.back(), "000007") << "the newest is never the one dropped";
}

}  // namespace
}  // namespace okavin::service::testing
