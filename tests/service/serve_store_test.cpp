// okavin serve's database going wrong under it, each said at once in the log, in the status and in
// the metrics while the line is served as ever: a file it may not write, a file that reaches its
// size limit, a lock another program holds (what came meanwhile written once it is gone), garbage
// written over the live file; and what it keeps across a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "serve_process.hpp"
#include "service/store.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

// A database of a test's own with one pass of node 5 in it, closed (its log written into the file).
std::string database_with_a_pass(const TempDir& dir) {
  const std::string path = dir.path + "/readings.db";
  std::string why;
  auto store = Store::open({path, 365, 0}, why);
  EXPECT_TRUE(store) << why;
  PassResult pass;
  PolledNode n;
  n.address = 5;
  n.reading = "000001";
  n.answered = true;
  n.time = std::chrono::system_clock::now() - std::chrono::minutes(10);
  pass.nodes.push_back(n);
  store->pass(pass);
  return path;
}

std::vector<std::string> service_args(const TempDir& dir, const std::string& db, const char* store_every) {
  return {"--demo", "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token",
          "--db", db, "--store-every", store_every};
}

std::string history_state(int port) {
  const Json h = curl(port, "GET", "/api/v1/status").json()["history"];
  return h.is_string() ? h.get<std::string>() : h.dump();
}

long store_failures(int port) {
  const std::string text = curl(port, "GET", "/metrics").body;
  const auto at = text.find("\nokavin_store_failures_total ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + 29));
}

// The line is served whatever the database does.
bool reads_the_demo(int port) {
  return eventually(port, "/api/v1/readings", [](const Reply& r) { return r.body.find("\"reading\":\"") != std::string::npos; });
}

// A file this process may not write: read-only for a user, immutable for root (whom modes do not
// stop); put back on every way out.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    ::chmod(path_.c_str(), 0444);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
  }
  ~ReadOnlyFile() {
    if (immutable_) set_immutable(false);
    ::chmod(path_.c_str(), 0644);
  }
  bool read_only() const { return ::geteuid() != 0 || immutable_; }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string path_;
  bool immutable_ = false;
};

struct ServeStore : okavin::test::RealTime<ServeStore> {};

TEST_F(ServeStore, AReadOnlyDatabaseIsSaidAtOnce) {
  TempDir dir;
  const std::string db = database_with_a_pass(dir);
  const ReadOnlyFile read_only(db);
  if (!read_only.read_only()) GTEST_SKIP() << "this file system cannot make a file immutable for root";
  ServeProcess s(service_args(dir, db, "0"));
  ASSERT_GT(s.port(), 0) << s.log();
  EXPECT_TRUE(s.log_has("cannot write the database " + db + ": it is read-only", std::chrono::seconds(5))) << s.log();
  EXPECT_EQ(history_state(s.port()).rfind("failing: cannot write the database", 0), 0u) << history_state(s.port());
  EXPECT_TRUE(reads_the_demo(s.port()));
  EXPECT_GE(store_failures(s.port()), 1);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

// Under a file size limit (ulimit -f 64) the file soon cannot grow: an error said at once, not the
// end of the service by SIGXFSZ.
TEST_F(ServeStore, AFileAtItsSizeLimitIsAFailureNotADeath) {
  TempDir dir;
  ServeProcess s(service_args(dir, dir.path + "/readings.db", "0"), [] {
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_GT(s.port(), 0) << s.log();
  EXPECT_TRUE(s.log_has("cannot write the database " + dir.path + "/readings.db: ")) << s.log();
  EXPECT_TRUE(eventually(s.port(), "/api/v1/status", [](const Reply& r) {
    return r.json()["history"].is_string();
  })) << s.log();
  EXPECT_TRUE(reads_the_demo(s.port()));
  EXPECT_GE(store_failures(s.port()), 1);
  EXPECT_FALSE(s.ended()) << s.log();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
  EXPECT_NE(s.log().find("rows were lost at the end"), std::string::npos) << s.log();
}

// Another program holds the database with BEGIN EXCLUSIVE for a few seconds: said at once, and the
// readings of those seconds are in the history once it lets go.
TEST_F(ServeStore, ALockHeldByAnotherProgramLosesNoReadings) {
  TempDir dir;
  const std::string db = dir.path + "/readings.db";
  ServeProcess s(service_args(dir, db, "1"));
  ASSERT_GT(s.port(), 0) << s.log();
  const std::string history = "/api/v1/readings/history?address=5&limit=100000";
  ASSERT_TRUE(eventually(s.port(), history, [](const Reply& r) { return !r.json()["rows"].empty(); })) << s.log();

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string locked_at = iso_utc(std::chrono::system_clock::now());
  EXPECT_TRUE(s.log_has("database is locked", std::chrono::seconds(5))) << s.log();
  const std::string while_locked = history_state(s.port());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string released_at = iso_utc(std::chrono::system_clock::now());
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_NE(while_locked.find("failing: cannot write the database " + db + ": database is locked"), std::string::npos)
      << while_locked;

  EXPECT_TRUE(s.log_has("the database " + db + " is written again")) << s.log();
  EXPECT_TRUE(eventually(s.port(), "/api/v1/status", [](const Reply& r) { return r.json()["history"] == true; }));
  // A row a second, those of the locked seconds included.
  const Json rows = curl(s.port(), "GET", history + "&since=" + locked_at + "&until=" + released_at).json()["rows"];
  EXPECT_GE(rows.size(), 2u) << rows.dump();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

// Garbage over the file while the service runs (its readings held for a span of an hour, so that
// nothing of the file is in its write-ahead log yet): the history answers 500 saying why, and the
// log, the status and the metrics say it too.
TEST_F(ServeStore, GarbageOverALiveFileIsSaid) {
  TempDir dir;
  const std::string db = database_with_a_pass(dir);
  ServeProcess s(service_args(dir, db, "3600"));
  ASSERT_GT(s.port(), 0) << s.log();
  ASSERT_TRUE(s.log_has("line up")) << s.log();
  {
    std::ofstream garbage(db, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 4096; ++i) garbage.put(static_cast<char>(i * 37 + 11));
  }
  const Reply r = curl(s.port(), "GET", "/api/v1/readings/history?address=5");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("file is not a database"), std::string::npos) << r.body;
  EXPECT_TRUE(s.log_has("cannot read the database " + db + ": file is not a database")) << s.log();
  EXPECT_EQ(history_state(s.port()), "failing: cannot read the database " + db + ": file is not a database");
  EXPECT_GE(store_failures(s.port()), 1);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

// A node's counter goes on across a restart on the same file, never below what it was: the demo's
// counters start again from 0 with the service, which counts as a reset, from the total before it.
TEST_F(ServeStore, TheCountsGoOnAfterARestart) {
  TempDir dir;
  const std::string db = dir.path + "/readings.db";
  const auto counts = [](const Reply& r) {
    const std::string key = "\nokavin_counts_total{address=\"01\"} ";
    const auto at = r.body.find(key);
    return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + key.size()));
  };
  double before = -1;
  {
    ServeProcess s(service_args(dir, db, "60"));
    ASSERT_GT(s.port(), 0) << s.log();
    ASSERT_TRUE(eventually(s.port(), "/metrics", [&](const Reply& r) { return (before = counts(r)) > 0; })) << s.log();
    s.signal(SIGTERM);
    ASSERT_EQ(s.wait_exit(), 0) << s.log();
  }
  ServeProcess again(service_args(dir, db, "60"));
  ASSERT_GT(again.port(), 0) << again.log();
  double after = -1;
  ASSERT_TRUE(eventually(again.port(), "/metrics", [&](const Reply& r) { return (after = counts(r)) >= 0; })) << again.log();
  EXPECT_GE(after, before);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

// The last whole Check active is the service's from its first moment after a restart.
TEST_F(ServeStore, TheLastCheckActiveIsBackAfterARestart) {
  TempDir dir;
  const std::string db = dir.path + "/readings.db";
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(5);
  {
    std::string why;
    auto store = Store::open({db}, why);
    ASSERT_TRUE(store) << why;
    const okavin::Json scan = {{"command", "scan"}, {"present", {3, 27}}, {"not_judged", {255}},
                               {"reasons", {{"255", "never judged"}}}, {"looks", okavin::Json::object()},
                               {"complete", true}};
    store->verdict({"scan", -1, Outcome::answered, scan, {}, 7.0, then, "schedule"});
  }
  ServeProcess s(service_args(dir, db, "60"));
  ASSERT_GT(s.port(), 0) << s.log();
  const Reply nodes = curl(s.port(), "GET", "/api/v1/nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(nodes.json()["present"], Json::array({3, 27}));
  EXPECT_EQ(nodes.json()["time"], iso_utc(then));
  EXPECT_EQ(curl(s.port(), "GET", "/api/v1/status").json()["last_scan"], iso_utc(then));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

}  // namespace
}  // namespace okavin::service::testing
