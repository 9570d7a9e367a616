#pragma once
// The clients that attack okavin serve while the bench's well-behaved ones read it: requests that
// trickle in a byte a second, request lines, header lines and chunked bodies that never end, POSTs
// that carry another request in their body, and history answers of 100 000 rows asked again and
// again. Each runs on a thread of its own, connecting again whenever the service lets it go, until
// stopped.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace okavin::bench {

class Attackers {
 public:
  // `token` for the attacks that pass the token check (the chunked body); `history_path` the history
  // that the hogs ask for.
  Attackers(int port, std::string token, std::string history_path) {
    for (int i = 0; i < 20; ++i) start([=, this] { trickle(port, "127.0.2." + std::to_string(i + 1)); });
    const std::string auth = "Authorization: Bearer " + std::move(token);
    const std::vector<std::string> floods = {
        "GET /",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ",
        "POST /api/v1/nodes/5/preset HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\n",
    };
    for (int i = 0; i < 12; ++i)
      start([=, this, first = floods[i % floods.size()]] { flood(port, "127.0.3." + std::to_string(i + 1), first); });
    for (int i = 0; i < 2; ++i) start([=, this] { smuggle(port, "127.0.4." + std::to_string(i + 1), auth); });
    for (int i = 0; i < 4; ++i) start([=, this] { hog(port, "127.0.5." + std::to_string(i + 1), history_path); });
  }
  ~Attackers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long connections() const { return connections_; }

 private:
  template <class Attack>
  void start(Attack attack) {
    threads_.emplace_back([this, attack] {
      while (!stop_) {
        ++connections_;
        attack();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and again, a little later
      }
    });
  }
  void trickle(int port, const std::string& from) {
    okavin::test::RawHttpClient c(port, from);
    const std::string request = okavin::test::request_text("GET", "/api/v1/status");
    for (char byte : request) {
      if (stop_ || !c.send(std::string(1, byte))) return;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void flood(int port, const std::string& from, const std::string& first) {
    okavin::test::RawHttpClient c(port, from);
    const std::string block(1 << 20, first.back() == '\n' ? '1' : 'a');
    if (!c.send(first)) return;
    while (!stop_ && c.send(block)) {
    }
  }
  void smuggle(int port, const std::string& from, const std::string& auth) {
    okavin::test::RawHttpClient c(port, from);
    const std::string hidden = "POST /api/v1/nodes/5/preset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18\r\nX-Swallow: ";
    c.send(okavin::test::request_text("POST", "/api/v1/nodes/5/preset", hidden) +
           okavin::test::request_text("GET", "/api/v1/status", {}, {auth}));
    c.answer();
    c.answer();
  }
  void hog(int port, const std::string& from, const std::string& path) {
    okavin::test::RawHttpClient c(port, from);
    c.send(okavin::test::request_text("GET", path));
    c.answer(std::chrono::seconds(60));
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::vector<std::thread> threads_;
};

}  // namespace okavin::bench
