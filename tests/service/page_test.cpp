// The page the service serves to browsers: its files are compiled in and served to anyone (they hold
// nothing of the bus, and a browser cannot send the token with them) under a policy that lets the page
// load and ask nothing from elsewhere; and the history's one row per span that its charts ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "serve_process.hpp"
#include "service/http_api.hpp"
#include "service/web/page.hpp"

namespace okavin::service::testing {
namespace {

const std::string kToken = std::string(64, 'a');

// The HTTP side in this process, with a database of its own when `store` is given.
struct PageApi {
  PageApi(ApiSettings settings, Store* store)
      : api(std::move(settings), state, queue, events, metrics, store) {
    std::string why;
    EXPECT_TRUE(api.bind("127.0.0.1", 0, why)) << why;
    thread = std::thread([this] { api.serve(); });
  }
  ~PageApi() {
    api.stop();
    thread.join();
  }
  int port() const { return api.port(); }
  BusState state{"test", 9600};
  JobQueue queue{4};
  EventStream events{"test", 9600, 4};
  Metrics metrics;
  HttpApi api;
  std::thread thread;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Page, ItsFilesAreServedToAnyoneUnderAPolicyOfItsOwn) {
  ApiSettings s;
  s.token = kToken;
  s.tokens_for_reads = true;  // as off loopback
  PageApi api(s, nullptr);
  TempDir dir;
  ASSERT_GE(web::page_files().size(), 3u);
  for (const web::PageFile& f : web::page_files()) {
    const std::string path(f.path);
    const Reply r = curl(api.port(), "GET", path, {}, {}, {"-D", dir.path + "/h"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string(f.body)) << path;
    const std::string headers = read_text(dir.path + "/h");
    EXPECT_NE(headers.find("Content-Type: " + std::string(f.content_type)), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Security-Policy: " + std::string(web::kContentSecurityPolicy)), std::string::npos)
        << headers;
    EXPECT_EQ(curl(api.port(), "POST", path, "{}", kToken).status, 405) << path;
  }
  // The bus itself still needs the token, and so does learning which other paths there are.
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status").status, 401);
  EXPECT_EQ(curl(api.port(), "GET", "/okavin.json").status, 401);
  EXPECT_EQ(curl(api.port(), "GET", "/okavin.json", {}, kToken).status, 404);

  // Everything the page itself loads is among the files served: nothing from another host.
  const std::string html(web::page_file("/")->body);
  static const std::regex reference(R"re((?:href|src)="([^"]*)")re");
  int loaded = 0;
  for (std::sregex_iterator i(html.begin(), html.end(), reference), end; i != end; ++i, ++loaded) {
    const std::string target = (*i)[1];
    EXPECT_TRUE(target == "data:," || web::page_file(target)) << target;
  }
  EXPECT_EQ(loaded, 3);  // the icon, the style sheet, the script
}

TEST(Page, TheHistoryGivesTheLastRowOfEachSpanWhenAsked) {
  TempDir dir;
  std::string why;
  auto store = Store::open(dir.path + "/db", 0, why);
  ASSERT_TRUE(store) << why;
  // Six passes from a whole minute on: in spans of ten seconds, [0, 10), [10, 20) and [20, 30).
  using std::chrono::seconds;
  const auto minutes_ago = std::chrono::system_clock::now() - std::chrono::minutes(5);
  const SystemTime start(seconds(std::chrono::duration_cast<seconds>(minutes_ago.time_since_epoch()).count() / 60 * 60));
  const std::vector<std::pair<int, std::string>> passes = {
      {0, "000001"}, {3, "000002"}, {7, "000003"}, {12, "000004"}, {19, "000005"}, {25, "000006"}};
  for (const auto& [at, reading] : passes) {
    PassResult p;
    PolledNode n;
    n.address = 5;
    n.reading = reading;
    n.answered = true;
    n.time = start + seconds(at);
    p.nodes.push_back(n);
    store->pass(p);
  }
  store->flush();
  ApiSettings s;
  s.token = kToken;
  PageApi api(s, store.get());
  auto readings = [&](const std::string& query) {
    const Reply r = curl(api.port(), "GET", "/api/v1/readings/history?address=5" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    std::vector<std::string> got;
    for (const auto& row : answer["rows"]) got.push_back(row["reading"]);
    return got;
  };
  using Readings = std::vector<std::string>;
  EXPECT_EQ(readings("&every=10"), (Readings{"000003", "000005", "000006"}));
  EXPECT_EQ(readings("&every=1"), (Readings{"000001", "000002", "000003", "000004", "000005", "000006"}));
  EXPECT_EQ(readings("&every=60"), (Readings{"000006"}));
  EXPECT_EQ(readings("&every=10&limit=2"), (Readings{"000003", "000005"}));
  EXPECT_EQ(readings("&every=10&since=" + iso_utc(start + seconds(15))), (Readings{"000005", "000006"}));
  EXPECT_EQ(readings(""), (Readings{"000001", "000002", "000003", "000004", "000005", "000006"}));
  for (const std::string bad : {"0", "-1", "", "1.5", "ten", "100000"}) {
    const Reply r = curl(api.port(), "GET", "/api/v1/readings/history?address=5&every=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("every must be"), std::string::npos) << r.body;
  }
  // The page learns from the status whether there is any history to ask for.
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status").json()["history"], true);
  PageApi without(s, nullptr);
  EXPECT_EQ(curl(without.port(), "GET", "/api/v1/status").json()["history"], false);
}

}  // namespace
}  // namespace okavin::service::testing
