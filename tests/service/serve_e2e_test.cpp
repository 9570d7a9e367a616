// okavin serve end to end, as a client and a bus see it: the service on the demo bus and in front of
// okavin-nodes, asked with curl over 127.0.0.1, the frames read off the simulator's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/monitor_bytes.hpp"
#include "protocol/frame.hpp"
#include "protocol/hex.hpp"
#include "serve_process.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

struct Serve : okavin::test::RealTime<Serve> {};

// Every endpoint on the demo bus: the line's state, Polling data's readings changing from pass to
// pass, Check active on request, a one-node operation answering as its command does, the events and
// the metrics.
TEST_F(Serve, EveryEndpointOnTheDemoBus) {
  Service s({"--demo", "--poll", "1", "--scan-every", "0"});
  ASSERT_GT(s.process->port(), 0) << s.process->log();
  ASSERT_EQ(s.token.size(), 64u);
  EXPECT_NE(s.process->log().find("token created in " + s.dir.path + "/token"), std::string::npos);
  EXPECT_EQ(s.process->log().find(s.token), std::string::npos) << "the token is never logged";
  ASSERT_TRUE(s.process->log_has("line up"));

  const Json status = s.get("/api/v1/status").json();
  EXPECT_EQ(status["line"], "up");
  EXPECT_EQ(status["device"], "demo");
  EXPECT_EQ(status["baud"], 9600);
  EXPECT_EQ(status["queue"], 0);
  EXPECT_TRUE(status["last_scan"].is_null());
  EXPECT_TRUE(status["uptime_s"].is_number_integer());
  EXPECT_EQ(s.get("/api/v1/nodes").status, 404);

  // Readings: the nine nodes from 01, each six characters the node sent; they count on between passes.
  auto readings = [&] {
    std::map<int, std::string> r;
    const Json all = s.get("/api/v1/readings").json();
    for (const auto& n : all["nodes"])
      if (n["reading"].is_string()) r[n["address"]] = n["reading"];
    return r;
  };
  std::map<int, std::string> first;
  for (int i = 0; i < 100 && first.size() < 9; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    first = readings();
  ASSERT_EQ(first.size(), 9u) << s.get("/api/v1/readings").body;
  for (const auto& [a, r] : first) EXPECT_EQ(r.size(), 6u) << a;
  bool changed = false;
  for (int i = 0; i < 50 && !changed; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    changed = readings() != first;
  EXPECT_TRUE(changed);

  // A loaded machine can hold the service past a probe; the scan then says which verdicts it could
  // not judge, or an address took more looks than the one that confirms an answer, and is asked
  // again. What it answers is the object `okavin scan --json` prints, the looks that confirmed each
  // address included.
  const Json present = Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 27});
  const auto disturbed = [&](const Json& j) {
    if (j["not_judged"] != Json::array({255})) return true;
    for (const auto& [address, looks] : j["looks"].items())
      if (looks != 2 || std::find(present.begin(), present.end(), std::stoi(address)) == present.end()) return true;
    return false;
  };
  Reply scan;
  Json command_scan;
  int scan_status = 0;
  int scans = 0;
  for (int tries = 0; tries < 3; ++tries) {
    ++scans;
    scan = s.post("/api/v1/scan", "{}");
    ASSERT_EQ(scan.status, 200) << scan.body;
    command_scan = Json::parse(run_collect({OKAVIN_BIN, "scan", "--demo", "--json"}, scan_status));
    if (!disturbed(scan.json()) && !disturbed(command_scan) && scan_status == 0) break;
  }
  EXPECT_EQ(scan.json()["present"], present);
  EXPECT_EQ(scan.json()["not_judged"], Json::array({255}));
  EXPECT_EQ(scan_status, 0);
  EXPECT_EQ(scan.json(), command_scan);
  const Json nodes = s.get("/api/v1/nodes").json();
  EXPECT_EQ(nodes["present"], present);
  EXPECT_EQ(nodes["time"], s.get("/api/v1/status").json()["last_scan"]);

  // The events from a client's start: the line first, then the readings as passes end and the
  // verdict of each operation.
  std::future<Reply> events = std::async(std::launch::async, [&] {
    return curl(s.process->port(), "GET", "/api/v1/events", {}, {}, {"-N", "-m", "3"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The object the command prints with --json, field for field.
  Reply relay;
  Json command;
  int status_of_command = 0;
  for (int tries = 0; tries < 3; ++tries) {  // again only when one of them could not judge its verdict
    relay = s.post("/api/v1/nodes/0x1b/relay", R"({"state":"on"})");
    ASSERT_EQ(relay.status, 200) << relay.body;
    command = Json::parse(run_collect({OKAVIN_BIN, "relay", "1b", "on", "--demo", "--json"}, status_of_command));
    if (relay.json()["judged"] == true && status_of_command != 4) break;
  }
  EXPECT_EQ(status_of_command, 0);
  for (const auto& [key, value] : command.items()) EXPECT_EQ(relay.json()[key], value) << key;
  const Reply absent = s.post("/api/v1/nodes/64/relay", R"({"state":"off"})");
  EXPECT_TRUE(absent.json()["answered"] == false || absent.json()["judged"] == false) << absent.body;
  EXPECT_NE(s.process->log().find("relay 1b: answered"), std::string::npos) << s.process->log();

  const Reply stream = events.get();
  EXPECT_EQ(stream.body.rfind("event: line\ndata: {", 0), 0u) << stream.body.substr(0, 200);
  EXPECT_NE(stream.body.find("event: reading\ndata: {\"address\":1,"), std::string::npos);
  EXPECT_NE(stream.body.find("event: verdict\ndata: {"), std::string::npos);

  // The metrics as Prometheus reads them.
  const Reply metrics = s.get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const std::string& want : std::vector<std::string>{"okavin_reading{address=\"01\"} ", "okavin_node_answered{address=\"09\"} 1",
                                 "okavin_operations_total{kind=\"relay\",result=\"answered\"} 1",
                                 "okavin_operations_total{kind=\"relay\",result=\"no_answer\"} 1",
                                 "okavin_line_up 1", "okavin_queue_length 0",
                                 "okavin_node_state{address=\"1b\",state=\"answered\"} 1",
                                 "okavin_scan_duration_seconds_count " + std::to_string(scans) + "\n"})
    EXPECT_NE(metrics.body.find(want), std::string::npos) << want;
  const std::string file = s.dir.path + "/metrics.txt";
  std::ofstream(file) << metrics.body;
  int promtool = 0;
  const std::string said = run_collect({"sh", "-c", "promtool check metrics < " + file + " 2>&1"}, promtool);
  EXPECT_EQ(promtool, 0) << said;

  const Reply history = s.get("/api/v1/readings/history?address=5");
  EXPECT_EQ(history.status, 404);
  EXPECT_NE(history.body.find("--db"), std::string::npos);

  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->wait_exit(), 0) << s.process->log();
}

// Writes need the token on loopback, reads do not; off loopback the service will not start
// without a token file.
TEST_F(Serve, TheToken) {
  Service s({"--demo", "--scan-every", "0"});
  ASSERT_TRUE(s.process->log_has("line up"));
  const std::string relay = R"({"state":"on"})";
  const int port = s.process->port();
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{"-H", "Authorization: Bearer " + std::string(64, '0')}, 401},
      {{"-H", "Authorization: bearer " + s.token}, 401},
      {{"-H", "Authorization: " + s.token}, 401},
      {{"-H", "Authorization: Bearer " + s.token + "0"}, 401},
      {{"-H", "Authorization: Bearer " + s.token.substr(0, 63)}, 401},
      {{"-H", "Authorization: Bearer " + s.token}, 200},
  };
  for (const auto& c : cases) {
    const Reply r = curl(port, "POST", "/api/v1/nodes/0x1b/relay", relay, {}, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[1]) << ": " << r.body;
    if (c.status == 401) {
      EXPECT_TRUE(r.json().contains("error")) << r.body;
    }
  }
  EXPECT_EQ(curl(port, "GET", "/api/v1/status").status, 200);
  EXPECT_EQ(s.process->log().find(s.token), std::string::npos);

  // Off loopback without a token file: refused before anything listens or opens.
  ServeProcess open_wide({"--demo", "--http", "0.0.0.0:0"});
  EXPECT_EQ(open_wide.wait_exit(), 2);
  EXPECT_NE(open_wide.log().find("without --token-file"), std::string::npos) << open_wide.log();
  EXPECT_EQ(open_wide.log().find("listening"), std::string::npos);
}

// Every bad request is answered with a JSON error and its status, and nothing of it goes on the line:
// the simulator's monitor hears the start-up frame, and then only the one good request, to the node
// its path names in hexadecimal.
TEST_F(Serve, BadRequestsNeverReachTheLine) {
  Nodes nodes({"--nodes", "5,a,10,1b"});
  ASSERT_FALSE(nodes.path.empty());
  Service s({"--com1", nodes.path, "--scan-every", "0"});
  ASSERT_TRUE(s.process->log_has("line up")) << s.process->log();
  const int port = s.process->port();
  struct Case {
    std::string method, path, body;
    bool token;
    int status;
  };
  const std::string big(5000, ' ');
  const std::vector<Case> cases = {
      {"POST", "/api/v1/nodes/5/relay", R"({"state":"on")", true, 400},
      {"POST", "/api/v1/nodes/5/relay", R"({"state":"on","now":1})", true, 400},
      {"POST", "/api/v1/nodes/5/relay", R"({"state":"up"})", true, 400},
      {"POST", "/api/v1/nodes/0/relay", R"({"state":"on"})", true, 400},
      {"POST", "/api/v1/nodes/0x100/reset", "{}", true, 400},
      {"POST", "/api/v1/nodes/5/preset", R"({"value":"12345"})", true, 400},
      {"POST", "/api/v1/nodes/5/divider", R"({"value":"1234567"})", true, 400},
      {"POST", "/api/v1/nodes/5/setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":10})", true, 400},
      {"POST", "/api/v1/scan", R"({"quick":true})", true, 400},
      {"POST", "/api/v1/nodes/5/relay", big, true, 413},
      {"POST", "/api/v1/nodes/5/relay", R"({"state":"on"})", false, 401},
      {"POST", "/api/v1/scan", "{}", false, 401},
      {"GET", "/api/v1/nodes/5/relay", "", true, 405},
      {"PUT", "/api/v1/scan", "{}", true, 405},
      {"DELETE", "/api/v1/status", "", true, 405},
      {"POST", "/api/v1/nodes/5/explode", "{}", true, 404},
      {"POST", "/api/v2/scan", "{}", true, 404},
      {"GET", "/api/v1/readings/history?address=0", "", true, 404},  // no --db: no history at all
  };
  for (const auto& c : cases) {
    const Reply r = curl(port, c.method, c.path, c.body, c.token ? s.token : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40) << ": " << r.body;
    EXPECT_TRUE(r.json().is_object() && r.json()["error"].is_string()) << c.path << ": " << r.body;
  }
  // The start-up frame to node 02, and nothing since.
  EXPECT_EQ(okavin::e2e::heard_bytes(nodes.monitor()), "02 02 20 00 03 23 ") << nodes.process.stderr_text;

  const Reply good = s.post("/api/v1/nodes/10/relay", R"({"state":"ON"})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.json()["address"], 0x10) << good.body;
  EXPECT_TRUE(good.json()["answered"] == true || good.json()["judged"] == false) << good.body;
  // Relay on to node 10 and its probe, once per look (a loaded machine may have disturbed one).
  std::string expected = "02 02 20 00 03 23 ";
  for (int look = 0; look < good.json().value("looks", 1); ++look) expected += "02 10 25 00 03 34 02 10 21 00 03 30 ";
  EXPECT_EQ(okavin::e2e::heard_bytes(nodes.monitor()), expected);
}

// Ten relay requests that come while Check active holds the line all run once it is over, each whole
// (its frame, then its probe) and in the order they came.
TEST_F(Serve, TenRelayRequestsRunWholeInArrivalOrder) {
  const std::vector<int> addresses = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x1b};
  Nodes nodes({"--nodes", "1-9,1b"});
  Service s({"--com1", nodes.path, "--scan-every", "0"});
  ASSERT_TRUE(s.process->log_has("line up")) << s.process->log();
  auto scan = std::async(std::launch::async, [&] { return s.post("/api/v1/scan", "{}"); });
  // The scan is on the line (its frames after the start-up frame) before the first relay request.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (okavin::e2e::heard_bytes(nodes.monitor()).size() < 3 * 18 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::future<Reply>> relays;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string state = i % 2 ? "off" : "on";
    relays.push_back(std::async(std::launch::async, [&, i, state] {
      return s.post("/api/v1/nodes/" + hex(addresses[i]) + "/relay", "{\"state\":\"" + state + "\"}");
    }));
    // One after the other, so that the order they came in is known: the next goes once this one
    // waits in the queue (or, the scan over, has been run).
    while (s.get("/api/v1/status").json()["queue"] != i + 1 &&
           relays.back().wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < limit + std::chrono::seconds(20)) {
    }
  }
  EXPECT_EQ(scan.get().status, 200);
  std::vector<int> looks;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const Reply r = relays[i].get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["address"], addresses[i]);
    // A loaded machine may hold the service past a probe: the verdict then takes another look.
    EXPECT_TRUE(r.json()["answered"] == true || r.json()["judged"] == false) << r.body;
    looks.push_back(r.json().value("looks", 1));
  }
  // The bytes the bus heard, in order (a loaded machine may pause the service inside a frame and the
  // monitor then tells it on two lines): the start-up frame and the scan's frames (the sweep's 256
  // and the further looks that confirmed what it found), then for each request, in the order they
  // came, its frame and its probe, once per look it took.
  const std::string bytes = okavin::e2e::heard_bytes(nodes.monitor());
  constexpr std::size_t kFrame = 18;  // "02 05 25 00 03 21 "
  std::string expected;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (int look = 0; look < looks[i]; ++look) {
      const int code = i % 2 ? kRelayOff : kRelayOn;
      expected += monitor_text(node_frame(addresses[i], code)) + monitor_text(node_frame(addresses[i], kPoll));
    }
  }
  ASSERT_GE(bytes.size(), 257 * kFrame + expected.size()) << nodes.process.stderr_text.substr(0, 400);
  const std::size_t scan_end = bytes.size() - expected.size();
  EXPECT_EQ(bytes.substr(scan_end), expected);
  EXPECT_EQ(not_a_whole_scan_frame(bytes, kFrame, scan_end), "");
  EXPECT_GT(scan_end, 257 * kFrame) << "the present addresses were confirmed";
}

}  // namespace
}  // namespace okavin::service::testing
