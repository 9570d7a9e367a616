// The metrics as Prometheus reads them, fed the bus master's events by hand: the text format itself,
// the node series that are always there once a node is known, the counters at 0 from the start, the
// counts a node added up across presets, resets and wraps, and the process's own figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "polled_nodes.hpp"
#include "serve_process.hpp"
#include "service/metric_family.hpp"
#include "service/metrics.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

// Every sample of the text, by its name and labels as written.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// promtool's verdict on the text: empty when it has nothing to say.
std::string promtool_says(const std::string& text) {
  TempDir dir;
  const std::string file = dir.path + "/metrics.txt";
  std::ofstream(file) << text;
  int status = 0;
  const std::string said = run_collect({"sh", "-c", "promtool check metrics < " + file + " 2>&1"}, status);
  return status == 0 ? said : "status " + std::to_string(status) + ": " + said;
}

struct MetricFamilies : okavin::test::RealTime<MetricFamilies> {};

TEST_F(MetricFamilies, WritesTheTextFormat) {
  MetricRegistry r;
  MetricFamily& c = r.add({"t_events_total", MetricType::counter, "Events \\ by \"kind\"\nand more.", {{"kind", {"a", "b"}}}});
  MetricFamily& g = r.add({"t_value", MetricType::gauge, "A value.", {{"name"}}});
  MetricFamily& h = r.add({"t_wait_seconds", MetricType::histogram, "Waits.", {}, {0.1, 0.55, 2}});
  c.add({"b"}, 3);
  g.set({"quote\" back\\ line\n"}, 0.1);
  g.set({"nan"}, std::nan(""));
  g.set({"big"}, 1798846383.098);
  for (double v : {0.05, 0.1, 0.3, 1.9, 7.0}) h.observe({}, v);
  const std::string text = r.text();
  EXPECT_EQ(text,
            "# HELP t_events_total Events \\\\ by \"kind\"\\nand more.\n"
            "# TYPE t_events_total counter\n"
            "t_events_total{kind=\"a\"} 0\n"
            "t_events_total{kind=\"b\"} 3\n"
            "# HELP t_value A value.\n"
            "# TYPE t_value gauge\n"
            "t_value{name=\"big\"} 1798846383.098\n"
            "t_value{name=\"nan\"} NaN\n"
            "t_value{name=\"quote\\\" back\\\\ line\\n\"} 0.1\n"
            "# HELP t_wait_seconds Waits.\n"
            "# TYPE t_wait_seconds histogram\n"
            "t_wait_seconds_bucket{le=\"0.1\"} 2\n"
            "t_wait_seconds_bucket{le=\"0.55\"} 3\n"
            "t_wait_seconds_bucket{le=\"2\"} 4\n"
            "t_wait_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_wait_seconds_sum 9.35\n"
            "t_wait_seconds_count 5\n");
  EXPECT_EQ(promtool_says(text), "");
}

TEST_F(MetricFamilies, RefusesWhatADeclarationDoesNotAllow) {
  MetricRegistry r;
  MetricFamily& c = r.add({"t_total", MetricType::counter, "Counts.", {{"kind"}, {"result"}}});
  MetricFamily& g = r.add({"t_gauge", MetricType::gauge, "A gauge."});
  EXPECT_THROW(c.add({"a"}), std::logic_error);                 // one value for two labels
  EXPECT_THROW(c.add({"a", "b"}, -1), std::logic_error);        // a counter never goes down
  c.set({"a", "b"}, 5);
  EXPECT_THROW(c.set({"a", "b"}, 4), std::logic_error);
  EXPECT_THROW(g.observe({}, 1), std::logic_error);
  EXPECT_THROW(r.add({"t_gauge", MetricType::gauge, "Again."}), std::logic_error);
  EXPECT_THROW(r.add({"t_h", MetricType::histogram, "Unordered.", {}, {1, 0.5}}), std::logic_error);
  g.add({}, -2);  // a gauge moves either way
  EXPECT_EQ(samples(r.text())["t_gauge"], -2);
}

VerdictEvent scan_of(std::vector<std::pair<int, Verdict>> verdicts, double seconds = 9) {
  VerdictEvent v;
  v.command = "scan";
  v.verdicts = std::move(verdicts);
  v.outcome = outcome_of(v.verdicts);
  v.seconds = seconds;
  v.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'100LL));
  return v;
}

Verdict verdict_of(bool answered, Reason why) {
  Verdict v;
  v.answered = answered;
  v.reason = why;
  return v;
}
Verdict not_judged_verdict(Reason why) { return verdict_of(false, why); }

// The state series of a node: which of the four is 1 (empty when none or more than one is).
std::string state_of(std::map<std::string, double>& s, const std::string& address) {
  std::string one;
  int ones = 0;
  for (const char* state : {"answered", "no_answer", "not_judged", "stale"}) {
    const std::string key = "okavin_node_state{address=\"" + address + "\",state=\"" + state + "\"}";
    if (!s.count(key)) return "missing " + key;
    if (s[key] == 1) {
      one = state;
      ++ones;
    }
  }
  return ones == 1 ? one : "";
}

struct ServiceMetrics : okavin::test::RealTime<ServiceMetrics> {};

TEST_F(ServiceMetrics, EveryCounterIsThereAtZeroFromTheStart) {
  Metrics m({0x1b});
  const std::string text = m.text(0);
  auto s = samples(text);
  for (const char* kind : {"bytes_during_probe", "receive_error", "timed_out", "irregular", "held_back",
                           "stray_bytes", "another_answer", "late_answer"}) {
    EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"" + std::string(kind) + "\"}"), 0) << kind;
    EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"" + std::string(kind) + "\"}"), 0) << kind;
  }
  // What the looks conclude is a reason not to judge, not a line error.
  for (const char* kind : {"unconfirmed", "wrong_rate", "answers_lost"}) {
    EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"" + std::string(kind) + "\"}"), 0) << kind;
    EXPECT_EQ(s.count("okavin_line_errors_total{kind=\"" + std::string(kind) + "\"}"), 0u) << kind;
  }
  EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"device_lost\"}"), 0);
  EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"reading_not_clean\"}"), 0);
  for (const char* kind : {"scan", "relay", "preset", "divider", "reset", "setup"})
    for (const char* result : {"answered", "no_answer", "not_judged"})
      EXPECT_EQ(s.at("okavin_operations_total{kind=\"" + std::string(kind) + "\",result=\"" + result + "\"}"), 0);
  EXPECT_EQ(s.at("okavin_refresh_passes_total{poller=\"1b\"}"), 0);
  EXPECT_EQ(s.at("okavin_pass_duration_seconds_count{poller=\"1b\"}"), 0);
  EXPECT_EQ(s.at("okavin_scan_duration_seconds_count"), 0);
  EXPECT_EQ(s.at("okavin_line_up"), 0);
  EXPECT_EQ(s.at("okavin_build_info{version=\"" OKAVIN_VERSION "\"}"), 1);
  EXPECT_EQ(text.find("okavin_node_state{"), std::string::npos) << "no node is known yet";
  EXPECT_EQ(promtool_says(text), "");
}

// A node's state and whether it answered through passes, a line that goes down and comes back, and
// verdicts that cannot be judged: the state is always one of four, the answer is kept.
TEST_F(ServiceMetrics, NodeSeriesStayThroughALineDownAndVerdictsNotJudged) {
  Metrics m({1});
  m.line(true, "");
  m.pass(pass_of({answered_node(1, "000100"), silent_node(2), unjudged_node(3, Reason::bytes_during_probe)}));
  auto s = samples(m.text(2));
  EXPECT_EQ(state_of(s, "01"), "answered");
  EXPECT_EQ(state_of(s, "02"), "no_answer");
  EXPECT_EQ(state_of(s, "03"), "not_judged");
  EXPECT_EQ(s.at("okavin_node_answered{address=\"01\"}"), 1);
  EXPECT_EQ(s.at("okavin_node_answered{address=\"02\"}"), 0);
  EXPECT_TRUE(std::isnan(s.at("okavin_node_answered{address=\"03\"}"))) << "never judged: unknown";
  EXPECT_EQ(s.at("okavin_node_last_answer_timestamp_seconds{address=\"01\"}"), 1'800'000'000.5);
  EXPECT_EQ(s.at("okavin_node_last_answer_timestamp_seconds{address=\"02\"}"), 0);
  EXPECT_EQ(s.at("okavin_last_pass_timestamp_seconds{poller=\"01\"}"), 1'800'000'000.5);
  EXPECT_EQ(s.at("okavin_reading{address=\"01\"}"), 100);
  EXPECT_EQ(s.at("okavin_queue_length"), 2);
  EXPECT_EQ(s.at("okavin_line_up"), 1);

  // The sweep's verdicts come again with every pass: they are counted once.
  m.pass(pass_of({answered_node(1, "000101"), silent_node(2), unjudged_node(3, Reason::bytes_during_probe)}, 2));
  s = samples(m.text(0));
  EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"bytes_during_probe\"}"), 1);
  EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"bytes_during_probe\"}"), 1);
  EXPECT_EQ(s.at("okavin_refresh_passes_total{poller=\"01\"}"), 2);

  m.line(false, "the device went away");
  s = samples(m.text(0));
  for (const char* a : {"01", "02", "03"}) EXPECT_EQ(state_of(s, a), "stale") << a;
  EXPECT_EQ(s.at("okavin_node_answered{address=\"01\"}"), 1);
  EXPECT_EQ(s.at("okavin_node_answered{address=\"02\"}"), 0);
  EXPECT_EQ(s.at("okavin_reading{address=\"01\"}"), 101);
  EXPECT_EQ(s.at("okavin_line_up"), 0);
  EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"device_lost\"}"), 1);
  m.line(false, "the device went away");  // still down: no second loss
  EXPECT_EQ(samples(m.text(0)).at("okavin_line_errors_total{kind=\"device_lost\"}"), 1);

  // Back up; the next sweep cannot judge 01 or 02: their answers stay as they were.
  m.line(true, "");
  s = samples(m.text(0));
  EXPECT_EQ(state_of(s, "01"), "stale") << "until a pass says otherwise";
  m.pass(pass_of({unjudged_node(1, Reason::late_answer), unjudged_node(2, Reason::unconfirmed), silent_node(3)}));
  s = samples(m.text(0));
  EXPECT_EQ(state_of(s, "01"), "not_judged");
  EXPECT_EQ(state_of(s, "02"), "not_judged");
  EXPECT_EQ(state_of(s, "03"), "no_answer");
  EXPECT_EQ(s.at("okavin_node_answered{address=\"01\"}"), 1);
  EXPECT_EQ(s.at("okavin_node_answered{address=\"02\"}"), 0);
  EXPECT_EQ(s.at("okavin_node_answered{address=\"03\"}"), 0);
  EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"late_answer\"}"), 1);
  EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"unconfirmed\"}"), 1);
  EXPECT_EQ(s.at("okavin_line_errors_total{kind=\"late_answer\"}"), 1);
  EXPECT_EQ(promtool_says(m.text(0)), "");
}

// Check active gives series to every node it found, and news of the nodes known already; the
// addresses where nothing answered and nothing was known stay out.
TEST_F(ServiceMetrics, CheckActiveFindsNodes) {
  Metrics m;
  m.line(true, "");
  m.pass(pass_of({answered_node(1, "000001"), answered_node(2, "000002"), answered_node(3, "000003")}));
  std::vector<std::pair<int, Verdict>> verdicts;
  for (int a = 1; a <= 0xfe; ++a) {
    Verdict v = verdict_of(a == 1 || a == 0x1b, Reason::none);
    if (a == 2 || a == 0x40) v = not_judged_verdict(Reason::receive_error);
    verdicts.emplace_back(a, v);
  }
  m.verdict(scan_of(verdicts, 21.8));
  auto s = samples(m.text(0));
  EXPECT_EQ(state_of(s, "01"), "answered");
  EXPECT_EQ(state_of(s, "1b"), "answered");
  EXPECT_EQ(s.at("okavin_node_last_answer_timestamp_seconds{address=\"1b\"}"), 1'800'000'100);
  EXPECT_EQ(state_of(s, "02"), "not_judged");
  EXPECT_EQ(s.at("okavin_node_answered{address=\"02\"}"), 1);
  EXPECT_EQ(state_of(s, "03"), "no_answer");
  EXPECT_EQ(s.at("okavin_node_answered{address=\"03\"}"), 0);
  EXPECT_EQ(s.count("okavin_node_state{address=\"40\",state=\"not_judged\"}"), 0u);
  EXPECT_EQ(s.count("okavin_node_state{address=\"04\",state=\"no_answer\"}"), 0u);
  EXPECT_EQ(s.count("okavin_counts_total{address=\"1b\"}"), 0u) << "found, never read";
  EXPECT_EQ(s.at("okavin_not_judged_total{reason=\"receive_error\"}"), 2);
  EXPECT_EQ(s.at("okavin_operations_total{kind=\"scan\",result=\"not_judged\"}"), 1);
  EXPECT_EQ(s.at("okavin_last_scan_timestamp_seconds"), 1'800'000'100);
  // 21.8 s falls in (20, 22.5]: the buckets fit a scan.
  EXPECT_EQ(s.at("okavin_scan_duration_seconds_bucket{le=\"20\"}"), 0);
  EXPECT_EQ(s.at("okavin_scan_duration_seconds_bucket{le=\"22.5\"}"), 1);
}

// What okavin_counts_total adds for each reading after the one before: a rise as it is, a fall as a
// count from 0, a preset of the service's as a new start; a pass without a reading adds nothing.
TEST_F(ServiceMetrics, CountsAddUpAcrossPresetsResetsAndWraps) {
  struct Step {
    std::string reading;  // empty: no reading in this pass; "preset": a preset of node 05 runs
    double total;
  };
  const std::vector<Step> steps = {
      {"000100", 0},   // the first: counts start from here
      {"000130", 30},  // +30
      {"000130", 30},
      {"", 30},        // not read (no answer, a receive error)
      {"000150", 50},  // the 20 meanwhile
      {"000004", 54},  // a reset: 4 since
      {"999990", 999'990 + 54 - 4},  // a rise is a rise, however large
      {"000007", 999'990 + 54 - 4 + 7},  // a wrap: counted from 0
      {"preset", 999'990 + 54 - 4 + 7},
      {"500000", 999'990 + 54 - 4 + 7},  // the preset's value is not counts
      {"500003", 999'990 + 54 - 4 + 7 + 3},
      {"12 34!", 999'990 + 54 - 4 + 7 + 3},  // not digits
  };
  Metrics m;
  m.line(true, "");
  EXPECT_EQ(m.counts(5), std::nullopt) << "before its first reading";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    if (st.reading == "preset") {
      VerdictEvent v;
      v.command = "preset";
      v.address = 5;
      v.verdicts = {{5, verdict_of(true, Reason::none)}};
      m.verdict(v);
    } else {
      PolledNode n = st.reading.empty() ? silent_node(5) : answered_node(5, st.reading);
      m.pass(pass_of({n}, static_cast<long>(i) + 1));
    }
    EXPECT_EQ(samples(m.text(0)).at("okavin_counts_total{address=\"05\"}"), st.total) << "step " << i << " " << st.reading;
    EXPECT_EQ(m.counts(5), st.total) << "what the Modbus gateway reads, step " << i;
  }
}

// The Modbus gateway reads a node's counts while clients scrape back to back: the read does not
// wait for a scrape, here one held in the middle of its rendering.
TEST_F(ServiceMetrics, CountsAreReadWhileAScrapeRenders) {
  Metrics m;
  m.line(true, "");
  m.pass(pass_of({answered_node(5, "000100")}, 1));
  m.pass(pass_of({answered_node(5, "000130")}, 2));
  std::promise<void> in_scrape, release;
  std::shared_future<void> released = release.get_future().share();
  m.read_at_scrape({"okavin_test_level", MetricType::gauge, "A level read at the scrape."}, [&] {
    in_scrape.set_value();
    released.wait();
    return 0.0;
  });
  std::thread scrape([&] { m.text(0); });
  in_scrape.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return m.counts(5); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  scrape.join();
  EXPECT_TRUE(answered) << "the read waited for the scrape";
  EXPECT_EQ(read.get(), 30);
}

// The last run's counts go on from a node's first reading, with what it counted meanwhile; what is
// kept for the next run is every node's count, those not read in this run as they came.
TEST_F(ServiceMetrics, CountsGoOnFromTheLastRun) {
  struct Case {
    std::optional<long> counted_to;  // the kept count's reading
    bool preset_first;
    std::string reading;
    double total;
  } cases[] = {
      {500, false, "000520", 120},  // the 20 counted while the service was not running
      {500, false, "000010", 110},  // reset meanwhile: counted from 0
      {std::nullopt, false, "000520", 100},  // a preset before the last run ended: from here
      {500, true, "000520", 100},   // a preset in this run before the first reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading + (c.preset_first ? " after a preset" : ""));
    Metrics m;
    m.go_on_from({{5, {100, c.counted_to}}, {9, {7, 3}}});
    EXPECT_FALSE(samples(m.text(0)).count("okavin_counts_total{address=\"05\"}"));  // none before it is read
    if (c.preset_first) {
      VerdictEvent v;
      v.command = "preset";
      v.address = 5;
      v.verdicts = {{5, verdict_of(true, Reason::none)}};
      m.verdict(v);
    }
    m.pass(pass_of({answered_node(5, c.reading)}));
    EXPECT_EQ(samples(m.text(0)).at("okavin_counts_total{address=\"05\"}"), c.total);
    EXPECT_EQ(m.counts(5), c.total);
    m.pass(pass_of({answered_node(5, "000600")}, 2));
    const KeptCounts kept = m.counts_to_keep();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(5).total, static_cast<long long>(c.total) + 600 - std::stol(c.reading));
    EXPECT_EQ(kept.at(5).counted_to, 600);
    EXPECT_EQ(kept.at(9).total, 7);
    EXPECT_EQ(kept.at(9).counted_to, 3);
  }
  // A first run: from 0, its first reading the start.
  Metrics first;
  first.pass(pass_of({answered_node(5, "000520")}));
  EXPECT_EQ(samples(first.text(0)).at("okavin_counts_total{address=\"05\"}"), 0);
  EXPECT_EQ(first.counts_to_keep().at(5).counted_to, 520);
}

// The names file's names are on one info series per named node, and on no other series.
TEST_F(ServiceMetrics, ANamedNodeHasItsNameOnItsInfoSeriesAlone) {
  Metrics m({1}, {{0x05, {"Pump \\ house", "m3"}}, {0x1b, {"Boiler", ""}}});
  m.pass(pass_of({answered_node(5, "000010")}));
  const std::string text = m.text(0);
  const auto got = samples(text);
  EXPECT_EQ(got.at("okavin_node_info{address=\"05\",name=\"Pump \\\\ house\",unit=\"m3\"}"), 1);
  EXPECT_EQ(got.at("okavin_node_info{address=\"1b\",name=\"Boiler\",unit=\"\"}"), 1);
  std::size_t named = 0;
  for (const auto& [series, value] : got) named += series.find("name=") != std::string::npos;
  EXPECT_EQ(named, 2u);
  EXPECT_EQ(promtool_says(text), "");
}

// A count another part keeps is declared like the rest and read at each scrape.
TEST_F(ServiceMetrics, AFigureReadAtEachScrape) {
  Metrics m;
  double failures = 0;
  m.read_at_scrape({"okavin_test_failures_total", MetricType::counter, "Failures kept elsewhere."}, [&] { return failures; });
  EXPECT_EQ(samples(m.text(0)).at("okavin_test_failures_total"), 0);
  failures = 3;
  const std::string text = m.text(0);
  EXPECT_EQ(samples(text).at("okavin_test_failures_total"), 3);
  EXPECT_NE(text.find("# TYPE okavin_test_failures_total counter\n"), std::string::npos);
  EXPECT_THROW(m.read_at_scrape({"okavin_line_up", MetricType::gauge, "Again."}, [] { return 0.0; }), std::logic_error);
  EXPECT_THROW(m.read_at_scrape({"okavin_by_kind_total", MetricType::counter, "Labels.", {{"kind"}}}, [] { return 0.0; }),
               std::logic_error);
}

TEST_F(ServiceMetrics, TheProcessItself) {
  Metrics m;
  const auto before = samples(m.text(0));
  const int fd = ::open("/dev/null", O_RDONLY);
  const auto after = samples(m.text(0));
  ::close(fd);
  EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 1);
  EXPECT_GT(after.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(after.at("process_virtual_memory_bytes"), after.at("process_resident_memory_bytes"));
  const double now = static_cast<double>(::time(nullptr));
  // This test program started within the last few minutes.
  EXPECT_LE(after.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(after.at("process_start_time_seconds"), now - 600);
  EXPECT_GT(after.at("process_max_fds"), after.at("process_open_fds"));
  EXPECT_GE(after.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
}

}  // namespace
}  // namespace okavin::service::testing
