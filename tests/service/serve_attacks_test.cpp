// okavin serve as an attacker meets it, on 127.0.0.1 in front of okavin-nodes, each attack a small
// client of raw sockets where curl would not send it: lines and heads that never end, bodies taken
// for requests, requests that trickle in, other sites' names. After each, nothing but the start-up
// frame has reached the bus and the service's memory is within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/monitor_bytes.hpp"
#include "service/store.hpp"
#include "serve_process.hpp"
#include "support/history_rows.hpp"
#include "support/http_client.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

using okavin::test::RawHttpClient;
using okavin::test::request_text;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The bound the README states for the service's resident memory, whatever its clients do. It is the
// shipped build's: a sanitizer's shadow memory and quarantine come on top, and there only what the
// service answers is checked.
constexpr long kRssBoundKb = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryAsShipped = false;
#else
constexpr bool kMemoryAsShipped = true;
#endif

// Whether `kb` is within the bound, where the build is the shipped one.
bool within_bound(long kb) { return !kMemoryAsShipped || kb < kRssBoundKb; }
const std::string kStartUpFrame = "02 02 20 00 03 23 ";

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class ServeUnderAttack : public okavin::test::RealTime<ServeUnderAttack> {
 protected:
  static void SetUpTestSuite() {
    nodes_ = std::make_unique<Nodes>(std::vector<std::string>{"--nodes", "5,1b"});
    service_ = std::make_unique<Service>(std::vector<std::string>{"--com1", nodes_->path, "--scan-every", "0"});
    ASSERT_TRUE(service_->process->log_has("line up")) << service_->process->log();
  }
  static void TearDownTestSuite() {
    service_.reset();
    nodes_.reset();
  }
  void TearDown() override {
    EXPECT_EQ(okavin::e2e::heard_bytes(nodes_->monitor()), kStartUpFrame) << "something reached the bus";
    EXPECT_TRUE(within_bound(rss_kb(service_->process->pid()))) << rss_kb(service_->process->pid()) << " kB";
    EXPECT_EQ(service_->get("/api/v1/status").status, 200) << "the service still answers";
  }
  static int port() { return service_->process->port(); }
  static std::string auth() { return "Authorization: Bearer " + service_->token; }
  // Sends `first` and then block after block of `filler`, as long as the service takes them (at most
  // `blocks` of a MiB): how many blocks it took before it cut the connection.
  static int flood(const std::string& first, char filler, int blocks) {
    RawHttpClient c(port());
    if (!c.send(first)) return 0;
    const std::string block(1 << 20, filler);
    int sent = 0;
    while (sent < blocks && c.send(block)) ++sent;
    return sent;
  }

  static std::unique_ptr<Nodes> nodes_;
  static std::unique_ptr<Service> service_;
};

std::unique_ptr<Nodes> ServeUnderAttack::nodes_;
std::unique_ptr<Service> ServeUnderAttack::service_;

// A request line or a header line that never ends, a chunked body that never ends: four of each at
// once, without the token. Each is cut off after its bound, unread, and the memory stays bounded.
TEST_F(ServeUnderAttack, LinesAndBodiesThatNeverEndAreCutOff) {
  constexpr int kBlocks = 256;
  const std::vector<std::pair<std::string, char>> floods = {
      {"GET /", 'a'},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", 'a'},
      {"POST /api/v1/nodes/5/preset HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffff\r\n", '1'},
  };
  for (const auto& [first, filler] : floods) {
    std::vector<std::thread> attackers;
    std::atomic<int> taken_most{0};
    for (int i = 0; i < 4; ++i)
      attackers.emplace_back([&, first = first, filler = filler] {
        const int taken = flood(first, filler, kBlocks);
        if (taken > taken_most) taken_most = taken;
      });
    for (auto& t : attackers) t.join();
    EXPECT_LT(taken_most, kBlocks / 4) << first.substr(0, 40);
    EXPECT_TRUE(within_bound(rss_kb(service_->process->pid()))) << first.substr(0, 40);
  }
  // What each is told, where it stops short of the bound on what is read and dropped after it.
  const std::vector<std::pair<std::string, int>> told = {
      {"GET /" + std::string(100'000, 'a'), 414},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(100'000, 'a'), 431},
      {request_text("POST", "/api/v1/nodes/5/relay", std::string(5000, ' '), {auth()}), 413},
  };
  for (const auto& [request, status] : told) {
    RawHttpClient c(port());
    c.send(request);
    const auto a = c.answer();
    ASSERT_TRUE(a) << status;
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server(5s));
  }
}

// A body is never read as a request: a POST refused before its body matters (no token, no such
// path, not a POST path) has its body read and dropped, and a request on the same connection after
// it is answered as itself; a head that could frame its body two ways is refused, the connection
// closed.
TEST_F(ServeUnderAttack, NoRequestIsTakenOutOfAnotherOnesBody) {
  const std::string smuggled = "POST /api/v1/nodes/5/preset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: 18\r\nX-Swallow: ";
  const std::vector<std::pair<std::string, int>> refused = {
      {"/api/v1/nodes/5/relay", 401}, {"/api/v1/nodes/5/explode", 404}, {"/api/v1/status", 405}};
  for (const auto& [path, status] : refused) {
    RawHttpClient c(port());
    c.send(request_text("POST", path, smuggled) + request_text("GET", "/api/v1/status", {}, {auth()}));
    const auto first = c.answer();
    ASSERT_TRUE(first) << path;
    EXPECT_EQ(first->status, status) << path;
    const auto second = c.answer();
    ASSERT_TRUE(second) << path;
    EXPECT_EQ(second->status, 200) << path;
    EXPECT_NE(second->body.find("\"line\":"), std::string::npos) << second->body;
  }
  const std::string body = R"({"value":"123456"})" + request_text("POST", "/api/v1/nodes/5/reset", "{}", {auth()});
  const std::vector<std::string> two_ways = {
      "Content-Length: 18\r\nContent-Length: " + std::to_string(body.size()),
      "Content-Length: " + std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked",
      "Transfer-Encoding: chunked\r\nContent-Length: 18",
      "Content-Length: 18\r\nX-Note: a\0b"s,
  };
  for (const std::string& fields : two_ways) {
    RawHttpClient c(port());
    c.send("POST /api/v1/nodes/5/preset HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n" + fields + "\r\n\r\n" + body);
    const auto a = c.answer();
    ASSERT_TRUE(a) << fields;
    EXPECT_EQ(a->status, 400) << fields << ": " << a->body;
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server(5s)) << fields;
  }
}

// Headers a byte at a time, from twenty addresses: each is let go at the request's deadline with
// 408, and meanwhile every other client is answered at once.
TEST_F(ServeUnderAttack, RequestsThatTrickleInAreLetGo) {
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawHttpClient>(port(), "127.0.3." + std::to_string(i + 1)));
    ASSERT_TRUE(slow.back()->connected());
  }
  const std::string request = request_text("GET", "/api/v1/status");
  std::vector<bool> cut(slow.size(), false);
  int answered = 0;
  for (std::size_t byte = 0; byte < 12; ++byte) {  // 12 bytes over 6 s; the deadline is 4 s
    for (std::size_t i = 0; i < slow.size(); ++i)
      if (!cut[i] && !slow[i]->send(request.substr(byte, 1))) cut[i] = true;
    RawHttpClient other(port());
    other.send(request);
    const auto a = other.answer(2s);
    answered += a && a->status == 200;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answered, 12);
  for (auto& c : slow) {
    const auto a = c->answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_TRUE(c->closed_by_server(5s));
  }
}

// A page of another site whose name points here reads nothing and writes nothing.
TEST_F(ServeUnderAttack, OnlyItsOwnNamesAreAnswered) {
  for (const std::string path : {"/", "/api/v1/status", "/api/v1/readings", "/api/v1/nodes", "/metrics",
                                 "/api/v1/events", "/api/v1/readings/history?address=5"}) {
    const Reply r = curl(port(), "GET", path, {}, {}, {"-H", "Host: evil.example:" + std::to_string(port())});
    EXPECT_EQ(r.status, 421) << path;
    EXPECT_EQ(r.body.find("\"line\""), std::string::npos) << r.body;
  }
  const std::string relay = R"({"state":"on"})";
  EXPECT_EQ(curl(port(), "POST", "/api/v1/nodes/5/relay", relay, service_->token, {"-H", "Host: evil.example"}).status, 421);
  for (const std::string& origin : {"http://evil.example:" + std::to_string(port()), std::string("null")})
    EXPECT_EQ(curl(port(), "POST", "/api/v1/nodes/5/relay", relay, service_->token, {"-H", "Origin: " + origin}).status, 403)
        << origin;
  // The service's own page passes, and reaches the body's check (which this one fails).
  EXPECT_EQ(curl(port(), "POST", "/api/v1/nodes/5/relay", R"({"state":"up"})", service_->token,
                 {"-H", "Origin: http://127.0.0.1:" + std::to_string(port())}).status, 400);
  EXPECT_EQ(curl(port(), "GET", "/api/v1/status", {}, {}, {"-H", "Host: localhost:" + std::to_string(port())}).status, 200);
}

// Every POST needs a JSON object with each key once; without a body it is refused at once, not
// after waiting for one.
TEST_F(ServeUnderAttack, AWriteNeedsItsBody) {
  const std::vector<std::string> requests = {
      "POST /api/v1/nodes/5/reset HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n\r\n",
      request_text("POST", "/api/v1/nodes/5/reset", "", {auth()}),
      request_text("POST", "/api/v1/scan", "  ", {auth()}),
      request_text("POST", "/api/v1/nodes/5/preset", R"({"value":"123456","value":"654321"})", {auth()}),
  };
  for (const std::string& request : requests) {
    RawHttpClient c(port());
    c.send(request);
    const auto a = c.answer();
    ASSERT_TRUE(a) << request;
    EXPECT_EQ(a->status, 400) << request << a->body;
  }
}

// Pipelined requests are answered in order, each as itself; a client that half-closes after asking
// still gets its answer.
TEST_F(ServeUnderAttack, PipelinedAndHalfClosedClientsAreAnswered) {
  RawHttpClient c(port());
  c.send(request_text("GET", "/api/v1/status") + request_text("GET", "/api/v1/readings") +
         request_text("GET", "/api/v1/nodes/5/relay"));
  for (const char* want : {"\"line\":", "\"nodes\":", "use POST"}) {
    const auto a = c.answer();
    ASSERT_TRUE(a) << want;
    EXPECT_NE(a->body.find(want), std::string::npos) << a->body;
  }
  RawHttpClient half(port());
  half.send(request_text("GET", "/api/v1/status"));
  half.shut_write();
  const auto a = half.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(half.closed_by_server(5s));
}

// A second service on the port in use does not share it: it ends with status 1, naming the address
// and the process that holds it.
TEST_F(ServeUnderAttack, ASecondServiceOnThePortEnds) {
  TempDir dir;
  const std::string where = "127.0.0.1:" + std::to_string(port());
  ServeProcess second({"--demo", "--http", where, "--token-file", dir.path + "/token"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.log().find(where + " is in use (process " + std::to_string(service_->process->pid()) + ", "),
            std::string::npos)
      << second.log();
  EXPECT_EQ(second.log().find("listening"), std::string::npos);
}

// History answers of 100 000 rows, six at once and then one after the other: each comes whole,
// written as it is read, and the service's memory stays within its bound while they run and after.
struct ServeHistory : okavin::test::RealTime<ServeHistory> {};

TEST_F(ServeHistory, LongAnswersAreStreamedInBoundedMemory) {
  TempDir dir;
  const std::string db = dir.path + "/readings.db";
  constexpr int kRows = 100'000;
  std::string why;
  ASSERT_TRUE(Store::open({db}, why)) << why;  // the tables as the service makes them
  ASSERT_TRUE(okavin::test::fill_history(db, 5, kRows, why)) << why;
  ServeProcess s({"--demo", "--scan-every", "0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token", "--db", db});
  ASSERT_GT(s.port(), 0) << s.log();
  const long idle = rss_kb(s.pid());
  std::atomic<bool> done{false};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kb(s.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto ask = [&] {
    RawHttpClient c(s.port());
    c.send(request_text("GET", "/api/v1/readings/history?address=5&limit=100000"));
    const auto a = c.answer(60s);
    if (!a || a->header("Transfer-Encoding") != "chunked") return std::size_t{0};
    const Json j = Json::parse(a->body, nullptr, false);
    return j.is_object() && j["rows"].is_array() && j["rows"].back()["reading"] == "099999" ? j["rows"].size() : 0;
  };
  std::vector<std::future<std::size_t>> together;
  for (int i = 0; i < 6; ++i) together.push_back(std::async(std::launch::async, ask));
  for (auto& f : together) EXPECT_EQ(f.get(), std::size_t{kRows});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(), std::size_t{kRows});
  done = true;
  sampler.join();
  const long after = rss_kb(s.pid());
  EXPECT_TRUE(within_bound(peak)) << "peak " << peak << " kB, idle " << idle << " kB";
  EXPECT_TRUE(within_bound(after)) << "after " << after << " kB, idle " << idle << " kB";
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0) << s.log();
}

}  // namespace
}  // namespace okavin::service::testing
