// The HTTP side on its own, in this process: off loopback every request needs the token; a full
// queue says so with 503 and Retry-After; the clients served at once are capped, and an idle one is
// let go after its time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "serve_process.hpp"
#include "service/http_api.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

struct Api {
  explicit Api(ApiSettings settings, std::size_t queue_capacity = 4)
      : queue(queue_capacity), api(std::move(settings), state, queue, events, metrics, nullptr) {
    std::string why;
    EXPECT_TRUE(api.bind("127.0.0.1", 0, why)) << why;
    thread = std::thread([this] { api.serve(); });
  }
  ~Api() {
    queue.fail_all(503, "the service is stopping", true);
    api.stop();
    thread.join();
  }
  int port() const { return api.port(); }
  BusState state{"test", 9600};
  JobQueue queue;
  EventStream events{"test", 9600, 4};
  Metrics metrics;
  HttpApi api;
  std::thread thread;
};

const std::string kToken = std::string(64, 'a');

struct HttpApi : okavin::test::RealTime<HttpApi> {};

TEST_F(HttpApi, OffLoopbackEveryRequestNeedsTheToken) {
  ApiSettings s;
  s.token = kToken;
  s.tokens_for_reads = true;
  Api api(s);
  for (const std::string path : {"/api/v1/status", "/api/v1/readings", "/metrics", "/api/v1/events"}) {
    EXPECT_EQ(curl(api.port(), "GET", path).status, 401) << path;
    EXPECT_EQ(curl(api.port(), "GET", path, {}, std::string(64, 'b')).status, 401) << path;
  }
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status", {}, kToken).status, 200);
  EXPECT_EQ(curl(api.port(), "GET", "/metrics", {}, kToken).status, 200);
}

TEST_F(HttpApi, AFullQueueAsksToComeBackLater) {
  ApiSettings s;
  s.token = kToken;
  Api api(s, 1);
  // Nobody runs the queue here: the first request waits in it, the second finds it full.
  std::thread first([&] { curl(api.port(), "POST", "/api/v1/nodes/5/reset", "{}", kToken); });
  for (int i = 0; i < 200 && api.queue.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(api.queue.size(), 1u);
  TempDir dir;
  const Reply full = curl(api.port(), "POST", "/api/v1/nodes/5/reset", "{}", kToken, {"-D", dir.path + "/h"});
  EXPECT_EQ(full.status, 503);
  EXPECT_NE(full.body.find("queue is full"), std::string::npos) << full.body;
  std::ifstream headers(dir.path + "/h");
  const std::string text((std::istreambuf_iterator<char>(headers)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Retry-After: 5"), std::string::npos) << text;
  api.queue.fail_all(503, "the service is stopping");
  first.join();
}

// A connection that says nothing: it holds a worker until its read time-out.
int idle_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST_F(HttpApi, TheClientsServedAtOnceAreCapped) {
  ApiSettings s;
  s.token = kToken;
  s.max_clients = 2;
  s.read_timeout_s = 2;
  s.idle_timeout_s = 2;
  Api api(s);
  const int a = idle_connection(api.port()), b = idle_connection(api.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Both workers hold a silent client: a third waits rather than being served.
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status", {}, {}, {"-m", "0.5"}).status, 0);
  ::close(a);
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status").status, 200);
  // The other silent one is let go by its time-out, and its worker serves again.
  char byte;
  EXPECT_EQ(::recv(b, &byte, 1, 0), 0) << "the server closed it";
  ::close(b);
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/readings").status, 200);
}

}  // namespace
}  // namespace okavin::service::testing
