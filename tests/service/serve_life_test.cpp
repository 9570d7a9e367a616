// The service's life on a real line: the device going away and coming back, SIGTERM in the middle of
// an operation, and the database across a restart and after kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e/monitor_bytes.hpp"
#include "support/nodes_process.hpp"
#include "serve_process.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

using okavin::test::NodesProcess;

std::string token_of(const TempDir& dir) {
  std::ifstream in(dir.path + "/token");
  std::string t;
  in >> t;
  return t;
}

struct ServeLife : okavin::test::RealTime<ServeLife> {};

// The simulator stops (its pty goes away) and starts again on the same link: the line goes down with
// the reason, the readings turn stale, operations are refused with 503, and the line comes back by
// itself, with an event each way.
TEST_F(ServeLife, TheLineGoesDownAndComesBack) {
  TempDir dir;
  const std::string link = dir.path + "/bus";
  auto nodes = std::make_unique<NodesProcess>(std::vector<std::string>{"--link", link, "--quiet"});
  ASSERT_FALSE(nodes->first_line().empty());
  ServeProcess s({"--com1", link, "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file",
                  dir.path + "/token"});
  const int port = s.port();
  ASSERT_TRUE(s.log_has("line up")) << s.log();
  ASSERT_TRUE(eventually(port, "/api/v1/readings", [](const Reply& r) {
    return r.body.find("\"reading\":\"") != std::string::npos;
  }));
  EventReader events(port);
  ASSERT_EQ(events.wait_for("\"line\":\"up\"", 1), 1u);

  ::kill(nodes->pid, SIGTERM);  // the simulator ends, its pty and link with it
  ASSERT_EQ(nodes->wait_exit(), 0);
  ASSERT_TRUE(eventually(port, "/api/v1/status", [](const Reply& r) { return r.json()["line"] == "down"; }))
      << s.log();
  const Json status = curl(port, "GET", "/api/v1/status").json();
  EXPECT_TRUE(status["reason"].is_string() && !status["reason"].get<std::string>().empty()) << status.dump();
  const Json readings = curl(port, "GET", "/api/v1/readings").json();
  ASSERT_EQ(readings["nodes"].size(), 9u);
  for (const auto& n : readings["nodes"]) EXPECT_EQ(n["stale"], true) << n.dump();
  const Reply refused = curl(port, "POST", "/api/v1/nodes/5/relay", R"({"state":"on"})", token_of(dir),
                             {"-D", dir.path + "/headers"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"].get<std::string>().rfind("line down: ", 0), 0u) << refused.body;
  std::stringstream headers;
  headers << std::ifstream(dir.path + "/headers").rdbuf();
  EXPECT_NE(headers.str().find("Retry-After: "), std::string::npos) << headers.str();

  nodes = std::make_unique<NodesProcess>(std::vector<std::string>{"--link", link, "--quiet"});
  ASSERT_FALSE(nodes->first_line().empty());
  EXPECT_TRUE(eventually(port, "/api/v1/status", [](const Reply& r) { return r.json()["line"] == "up"; })) << s.log();
  EXPECT_TRUE(eventually(port, "/api/v1/readings", [](const Reply& r) {
    return r.body.find("\"stale\":true") == std::string::npos;
  }));
  EXPECT_GE(events.wait_for("\"line\":\"down\"", 1), 1u);
  EXPECT_EQ(events.wait_for("\"line\":\"up\"", 2), 2u);
  EXPECT_NE(s.log().find("line down: "), std::string::npos);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

// SIGTERM while Check active runs: the sweep is cut short between two frames, its client gets what
// it had judged so far, marked cut short, every frame on the wire is whole, and the service ends
// with status 0.
TEST_F(ServeLife, SigtermCutsAScanShortBetweenTwoFrames) {
  TempDir dir;
  NodesProcess nodes({"--nodes", "3,1b"});
  const std::string pty = nodes.first_line();
  ServeProcess s({"--com1", pty, "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token",
                  "--db", dir.path + "/db"});
  ASSERT_TRUE(s.log_has("line up")) << s.log();
  auto scan = std::async(std::launch::async, [&] {
    return curl(s.port(), "POST", "/api/v1/scan", "{}", token_of(dir));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  s.signal(SIGTERM);
  const Reply r = scan.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json cut = r.json();
  EXPECT_EQ(cut["complete"], false) << r.body;
  ASSERT_TRUE(cut["cut_short_after"].is_number()) << r.body;
  const int cut_after = cut["cut_short_after"];
  EXPECT_LT(cut_after, 0xff);
  if (cut_after > 0x1b && cut["not_judged"] == Json::array({255})) {  // unless a loaded machine disturbed a probe
    EXPECT_EQ(cut["present"], Json::array({3, 27}));
  }
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
  EXPECT_NE(s.log().find("stopping"), std::string::npos);

  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
  const std::string bytes = okavin::e2e::heard_bytes(nodes.stderr_text);
  ASSERT_FALSE(bytes.empty()) << nodes.stderr_text.substr(0, 400);
  // The start-up frame and the sweep's frames up to the one it had come to, each of six bytes, and
  // nothing cut.
  EXPECT_EQ(not_a_whole_scan_frame(bytes, 0, bytes.size()), "");
  EXPECT_LT(bytes.size(), 257 * 18u) << "the sweep went on to its end";
  EXPECT_EQ(bytes.substr(bytes.size() - 18), monitor_text(node_frame(cut_after, kCheckActive)));

  // Kept as it was told, and not taken for the bus's list after a restart.
  ServeProcess again({"--demo", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token",
                      "--db", dir.path + "/db"});
  const Json kept = curl(again.port(), "GET", "/api/v1/verdicts?order=desc&limit=1").json()["verdicts"];
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["operation"], "scan");
  EXPECT_EQ(kept[0]["verdict"], cut);
  EXPECT_EQ(curl(again.port(), "GET", "/api/v1/nodes").status, 404);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

// With --store-every 0 every pass's readings are in the database as the pass ends: after kill -9 at
// most the pass in progress is missing, and a restart on the same file keeps the history and adds
// to it.
TEST_F(ServeLife, TheDatabaseSurvivesKillAndRestart) {
  TempDir dir;
  const std::vector<std::string> args = {"--demo", "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0",
                                         "--token-file", dir.path + "/token", "--db", dir.path + "/readings.db",
                                         "--store-every", "0"};
  auto rows = [](int port) { return curl(port, "GET", "/api/v1/readings/history?address=5&limit=100000").json()["rows"]; };
  Json before;
  std::size_t passes = 0;
  {
    ServeProcess s(args);
    ASSERT_GT(s.port(), 0) << s.log();
    EventReader events(s.port());
    ASSERT_EQ(events.wait_for("{\"address\":5,", 3), 3u) << s.log();
    before = rows(s.port());
    passes = events.wait_for("{\"address\":5,", 4);  // killed right as a pass ends
    s.signal(SIGKILL);
    EXPECT_EQ(s.wait_exit(), 128 + SIGKILL);
  }
  ServeProcess again(args);
  ASSERT_GT(again.port(), 0) << again.log();
  const Json after = rows(again.port());
  ASSERT_GE(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_GE(after.size() + 1, passes) << "more than the pass in progress when it was killed is missing";
  ASSERT_TRUE(eventually(again.port(), "/api/v1/readings/history?address=5", [&](const Reply& r) {
    return r.json()["rows"].size() >= after.size() + 2;
  }));
  const Json now = rows(again.port());
  for (std::size_t i = 1; i < now.size(); ++i) EXPECT_LT(now[i - 1]["time"], now[i]["time"]) << "oldest first";
  EXPECT_TRUE(now.back()["reading"].is_string());
  const Json since = curl(again.port(), "GET", "/api/v1/readings/history?address=5&limit=2&since=" +
                                                     now[1]["time"].get<std::string>()).json();
  ASSERT_EQ(since["rows"].size(), 2u);
  EXPECT_EQ(since["rows"][0], now[1]);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
}

// Under systemd (Type=notify, WatchdogSec=): READY once it listens, WATCHDOG while it runs, STOPPING
// at the end, on the socket that NOTIFY_SOCKET names.
TEST_F(ServeLife, TellsSystemdItIsReadyAndAlive) {
  TempDir dir;
  const std::string socket_path = dir.path + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "300000", 1);
  ServeProcess s({"--demo", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token"});
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  std::string told;
  auto hear = [&](const std::string& what, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (told.find(what) == std::string::npos && Steady::now() < end) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) told.append(buf, static_cast<std::size_t>(n)).append("\n");
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return told.find(what) != std::string::npos;
  };
  EXPECT_TRUE(hear("READY=1", std::chrono::seconds(10))) << told;
  EXPECT_NE(told.find("STATUS=serving 127.0.0.1:" + std::to_string(s.port())), std::string::npos) << told;
  told.clear();
  EXPECT_TRUE(hear("WATCHDOG=1", std::chrono::seconds(5))) << told;
  s.signal(SIGTERM);
  EXPECT_TRUE(hear("STOPPING=1", std::chrono::seconds(10))) << told;
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
  ::close(fd);
}

}  // namespace
}  // namespace okavin::service::testing
