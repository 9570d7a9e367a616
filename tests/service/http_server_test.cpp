// The HTTP server on its own, in this process, with deadlines short enough to wait out: a request
// that trickles in is let go at its deadline however it trickles, one address holds only so many
// connections, a streamed answer comes whole in chunks (or to the end of the connection for HTTP/1.0,
// nothing of it for HEAD), and stop() ends idle keep-alive connections at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "service/http_server.hpp"
#include "support/http_client.hpp"
#include "support/realtime.hpp"

namespace okavin::service {
namespace {

using okavin::test::RawHttpClient;
using okavin::test::request_text;
using namespace std::chrono_literals;

constexpr int kPieces = 3000;

struct Server {
  explicit Server(HttpLimits l)
      : server(
            l,
            [this](const HttpRequest& req) {
              ++handled;
              HttpResponse res;
              if (req.path == "/stream") {
                res.pull = [n = 0](std::string& out) mutable {
                  out += std::string(999, static_cast<char>('a' + n % 26)) + "\n";
                  return ++n < kPieces;
                };
              } else {
                res.body = req.method + " " + req.path + " " + req.body;
              }
              return res;
            },
            [](int status, const std::string& why) {
              HttpResponse res;
              res.status = status;
              res.body = why;
              return res;
            }) {
    std::string why;
    EXPECT_TRUE(server.listen("127.0.0.1", 0, why)) << why;
    thread = std::thread([this] { server.serve(); });
  }
  ~Server() {
    server.stop();
    thread.join();
  }
  int port() const { return server.port(); }
  std::atomic<int> handled{0};
  HttpServer server;
  std::thread thread;
};

HttpLimits quick_limits() {
  HttpLimits l;
  l.request = 600ms;
  l.idle = 3000ms;
  l.max_clients = 8;
  l.per_address = 2;
  l.per_loopback_address = true;  // the tests' clients are all on this machine
  return l;
}

// The fixture, named after the server it tests: the server's own class is named above this.
struct HttpServer : okavin::test::RealTime<HttpServer> {};

TEST_F(HttpServer, ARequestThatTricklesInIsLetGoAtItsDeadline) {
  Server s(quick_limits());
  RawHttpClient slow(s.port());
  const std::string request = request_text("GET", "/status");
  std::size_t sent = 0;
  std::optional<okavin::test::HttpAnswer> answer;
  // A byte every 100 ms: each comes well within the idle time-out, the request never within its deadline.
  for (; sent < request.size() && slow.send(request.substr(sent, 1)); ++sent) {
    std::this_thread::sleep_for(100ms);
    if ((answer = slow.answer(1ms))) break;
  }
  if (!answer) answer = slow.answer(5000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408);
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_LT(sent, request.size());
  EXPECT_TRUE(slow.closed_by_server(5000ms));
  EXPECT_EQ(s.handled, 0);
}

TEST_F(HttpServer, OneAddressHoldsOnlySoManyConnections) {
  Server s(quick_limits());
  RawHttpClient a(s.port(), "127.0.0.5"), b(s.port(), "127.0.0.5"), c(s.port(), "127.0.0.5");
  ASSERT_TRUE(a.connected() && b.connected() && c.connected());
  // Two are served; the third is told why and let go. Another address is served meanwhile.
  const auto refused = c.answer(5000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("more than 2 connections from 127.0.0.5"), std::string::npos) << refused->body;
  EXPECT_TRUE(c.closed_by_server(5000ms));
  RawHttpClient other(s.port(), "127.0.0.6");
  other.send(request_text("GET", "/x"));
  const auto served = other.answer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  for (RawHttpClient* held : {&a, &b}) {
    held->send(request_text("GET", "/held"));
    const auto r = held->answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /held ");
  }

  // As the service runs it, this machine's own addresses are not held to the cap.
  HttpLimits exempt = quick_limits();
  exempt.per_loopback_address = false;
  Server local(exempt);
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawHttpClient>(local.port(), "127.0.0.5"));
  for (auto& c : clients) {
    c->send(request_text("GET", "/local"));
    const auto r = c->answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HttpServer, AStreamedAnswerComesWhole) {
  Server s(quick_limits());
  RawHttpClient c(s.port());
  // HTTP/1.1: in chunks, and the connection goes on after it.
  c.send(request_text("GET", "/stream") + request_text("GET", "/after"));
  const auto streamed = c.answer();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(streamed->body.size(), kPieces * 1000u);
  for (std::size_t piece = 0; piece < kPieces; ++piece)
    ASSERT_EQ(streamed->body.substr(piece * 1000, 999), std::string(999, static_cast<char>('a' + piece % 26))) << piece;
  const auto after = c.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after ");

  // HEAD: the head alone, and the next request is read as a request.
  c.send("HEAD /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + request_text("GET", "/next"));
  const auto head = c.answer(2000ms, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  const auto next = c.answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");

  // HTTP/1.0 knows no chunks: the answer runs to the end of the connection.
  RawHttpClient old(s.port());
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  const auto whole = old.answer();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("Connection"), "close");
  EXPECT_EQ(whole->header("Transfer-Encoding"), "");
  EXPECT_EQ(whole->body.size(), kPieces * 1000u);
}

TEST_F(HttpServer, StopEndsIdleConnectionsAtOnce) {
  HttpLimits l = quick_limits();
  l.idle = std::chrono::minutes(10);
  auto s = std::make_unique<Server>(l);
  RawHttpClient idle(s->port());
  idle.send(request_text("GET", "/first"));
  ASSERT_TRUE(idle.answer());
  const auto asked = std::chrono::steady_clock::now();
  s.reset();  // stop(), and serve() has returned once every connection has ended
  EXPECT_TRUE(idle.closed_by_server(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(1)) << "not held to the idle time-out";
}

}  // namespace
}  // namespace okavin::service
