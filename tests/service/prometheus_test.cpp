// The shipped alert rules and Grafana dashboard against a real Prometheus scraping okavin serve: the
// alerts fire and clear as the line goes down, a node stops answering and verdicts cannot be judged,
// and every query of the dashboard and of the README returns data.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "prometheus_process.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

using okavin::test::NodesProcess;

std::string source_file(const std::string& path) {
  std::ifstream in(std::string(OKAVIN_SOURCE_DIR) + "/" + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `done()` or `limit` passes; true when done.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (const auto end = Steady::now() + limit; Steady::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

// The alert named so, firing now (for `address`, when given); null when it is not.
Json firing(const Json& alerts, const std::string& name, const std::string& address = {}) {
  for (const auto& a : alerts)
    if (a["labels"].value("alertname", "") == name && a.value("state", "") == "firing" &&
        (address.empty() || a["labels"].value("address", "") == address))
      return a;
  return nullptr;
}

struct Bus {
  explicit Bus(std::string link) : link(std::move(link)) {}
  // The simulator on the link with these options; what was there before ends first (its pty goes).
  void start(std::vector<std::string> options) {
    stop();
    options.insert(options.end(), {"--link", link, "--quiet"});
    nodes = std::make_unique<NodesProcess>(options);
    EXPECT_FALSE(nodes->first_line().empty());
  }
  void stop() { nodes.reset(); }
  std::string link;
  std::unique_ptr<NodesProcess> nodes;
};

struct Prometheus : okavin::test::RealTime<Prometheus> {};

// The service polls nodes 01 to 09 on okavin-nodes, which is stopped and started again with other
// nodes and a slower turnaround. The rules are the shipped ones with every for: cut to 2 s, so that
// each change is seen within seconds; promtool's tests check the durations themselves.
TEST_F(Prometheus, AlertsFireAndClearThroughALineDownAndVerdictsNotJudged) {
  TempDir dir;
  Bus bus(dir.path + "/bus");
  bus.start({"--nodes", "1-9"});
  ServeProcess s({"--com1", bus.link, "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file",
                  dir.path + "/token"});
  ASSERT_TRUE(s.log_has("line up")) << s.log();
  const std::string rules =
      std::regex_replace(source_file("packaging/prometheus/okavin.rules.yml"), std::regex(R"(for: \w+)"), "for: 2s");
  PrometheusProcess prom(s.port(), rules);
  ASSERT_TRUE(prom.ready());
  const auto q = [&](const std::string& promql) { return prom.query(promql); };

  // Every node answers: after more than the for: of every rule, none fires but one that says the
  // line was disturbed.
  ASSERT_TRUE(eventually([&] { return q(R"(okavin_node_state{state="answered"} == 1)").size() == 9; }))
      << q("okavin_node_state == 1");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const auto& a : prom.alerts())
    EXPECT_EQ(a["labels"]["alertname"], "OkavinVerdictsNotJudged") << a.dump();

  // The line goes down: it fires; every node is stale, and still answered.
  bus.stop();
  ASSERT_TRUE(eventually([&] { return !firing(prom.alerts(), "OkavinLineDown").is_null(); })) << prom.alerts().dump();
  EXPECT_EQ(q(R"(okavin_node_state{state="stale"} == 1)").size(), 9u);
  EXPECT_EQ(q("okavin_node_answered == 1").size(), 9u);
  EXPECT_TRUE(firing(prom.alerts(), "OkavinNodeStoppedAnswering").is_null());

  // Back without node 09: the line's alert clears, 09's fires.
  bus.start({"--nodes", "1-8"});
  ASSERT_TRUE(eventually([&] {
    const Json a = prom.alerts();
    return firing(a, "OkavinLineDown").is_null() && !firing(a, "OkavinNodeStoppedAnswering", "09").is_null();
  })) << prom.alerts().dump();
  const Json since = firing(prom.alerts(), "OkavinNodeStoppedAnswering", "09")["activeAt"];

  // Down again: 09's alert goes on firing through it, from the same moment.
  bus.stop();
  ASSERT_TRUE(eventually([&] { return !firing(prom.alerts(), "OkavinLineDown").is_null(); })) << prom.alerts().dump();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Json through = firing(prom.alerts(), "OkavinNodeStoppedAnswering", "09");
  ASSERT_FALSE(through.is_null()) << prom.alerts().dump();
  EXPECT_EQ(through["activeAt"], since);

  // Back with replies too late to judge node 01's sweep verdict: it fires as not judged, and it does
  // not count as a node that stopped answering.
  bus.start({"--nodes", "1-9", "--turnaround", "60"});
  ASSERT_TRUE(eventually([&] {
    const Json a = prom.alerts();
    return firing(a, "OkavinLineDown").is_null() && !firing(a, "OkavinVerdictsNotJudged", "01").is_null();
  }, std::chrono::seconds(30))) << prom.alerts().dump() << q("okavin_node_state == 1").dump();
  EXPECT_TRUE(firing(prom.alerts(), "OkavinNodeStoppedAnswering", "01").is_null());
  EXPECT_EQ(q(R"(okavin_node_answered{address="01"} == 1)").size(), 1u);
  EXPECT_FALSE(q(R"(sum(okavin_not_judged_total) > 0)").empty());

  // A bus that answers in time again: everything clears. A sweep the machine's load disturbed says
  // so (a node not judged), and the line is then swept once more.
  for (int sweep = 0; sweep < 2; ++sweep) {
    bus.start({"--nodes", "1-9"});
    if (eventually([&] { return prom.alerts().empty(); }, std::chrono::seconds(15))) break;
    ASSERT_FALSE(q(R"(okavin_node_state{state="not_judged"} == 1)").empty()) << prom.alerts().dump();
  }
  EXPECT_EQ(prom.alerts(), Json::array());
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

// Grafana's variables as the dashboard's "All" sends them, the windows as a 6-hour view has them.
std::string with_variables(std::string promql) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"$__rate_interval", "1m"}, {"$__range", "1h"}, {"$job", ".*"}, {"$instance", ".*"}, {"$address", ".*"}}) {
    for (auto at = promql.find(name); at != std::string::npos; at = promql.find(name, at + value.size()))
      promql.replace(at, name.size(), value);
  }
  return promql;
}

// Every query of the dashboard: its panels' and its variables'.
std::vector<std::string> dashboard_queries() {
  std::vector<std::string> out;
  const Json dashboard = Json::parse(source_file("packaging/grafana/okavin.json"));
  for (const auto& panel : dashboard["panels"])
    for (const auto& target : panel["targets"]) out.push_back(target["expr"]);
  // label_values(SELECTOR, LABEL): the selector must find series that have the label.
  static const std::regex label_values(R"(label_values\((.*), *(\w+)\))");
  for (const auto& variable : dashboard["templating"]["list"]) {
    std::smatch m;
    const std::string query = variable["query"].is_object() ? variable["query"].value("query", "") : "";
    if (std::regex_match(query, m, label_values)) out.push_back("count by (" + m[2].str() + ") (" + m[1].str() + ")");
  }
  return out;
}

// The README's recipes: the table rows of its Prometheus section whose second column is a query.
std::vector<std::string> readme_queries() {
  std::vector<std::string> out;
  const std::string readme = source_file("README.md");
  const auto section = readme.find("### Prometheus and Grafana");
  if (section == std::string::npos) return out;
  std::istringstream lines(readme.substr(section, readme.find("\n### ", section + 1) - section));
  static const std::regex row(R"(^\| [^|]+ \| `([^`]+)` \|$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back(m[1]);
  }
  return out;
}

// The demo bus polled from 01, Check active at start and one relay: every query returns a number.
TEST_F(Prometheus, EveryDashboardAndReadmeQueryReturnsData) {
  std::vector<std::string> queries = dashboard_queries();
  const std::vector<std::string> recipes = readme_queries();
  ASSERT_FALSE(queries.empty());
  ASSERT_FALSE(recipes.empty());
  queries.insert(queries.end(), recipes.begin(), recipes.end());
  // Prometheus first, so that it sees the counters before the first scan and relay raise them.
  const int port = free_port();
  PrometheusProcess prom(port);
  ASSERT_TRUE(prom.ready());
  TempDir dir;
  ServeProcess s({"--demo", "--poll", "1", "--http", "127.0.0.1:" + std::to_string(port), "--token-file", dir.path + "/token"});
  ASSERT_EQ(s.port(), port) << s.log();
  ASSERT_TRUE(eventually([&] { return !prom.query("okavin_scan_duration_seconds_count > 0").empty(); }, std::chrono::seconds(60)));
  std::string token;
  std::ifstream(dir.path + "/token") >> token;
  EXPECT_EQ(curl(port, "POST", "/api/v1/nodes/0x1b/relay", R"({"state":"on"})", token).status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // scraped at least twice since

  for (const std::string& query : queries) {
    std::string error;
    const Json result = prom.query(with_variables(query), &error);
    bool finite = false;
    for (const auto& series : result) finite |= std::isfinite(std::stod(series["value"][1].get<std::string>()));
    EXPECT_TRUE(finite) << query << ": " << (error.empty() ? result.dump() : error);
  }
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

}  // namespace
}  // namespace okavin::service::testing
