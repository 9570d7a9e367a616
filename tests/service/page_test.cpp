// The page the service serves to browsers: its files are compiled in and served to anyone (they hold
// nothing of the bus, and a browser cannot send the token with them) under a policy that lets the page
// load and ask nothing from elsewhere; and the history's one row per span that its charts ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <iterator>
#include <regex>
#include <thread>

#include "serve_process.hpp"
#include "operations/operation_table.hpp"
#include "protocol/frame.hpp"
#include "service/http_api.hpp"
#include "service/requests.hpp"
#include "service/web/page.hpp"
#include "support/realtime.hpp"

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

struct Page : okavin::test::RealTime<Page> {};

TEST_F(Page, ItsFilesAreServedToAnyoneUnderAPolicyOfItsOwn) {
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
  // The bus itself still needs the token.
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status").status, 401);
  EXPECT_EQ(curl(api.port(), "GET", "/okavin.json").status, 404);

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

// The attribute `name` of an HTML tag's text, or none.
std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  const std::regex form("\\b" + name + R"(="([^"]*)\")");
  std::smatch m;
  if (!std::regex_search(tag, m, form)) return std::nullopt;
  return m[1];
}

// Each operation on one node has a form on the page, and what its controls can send is what the
// operation table declares: a control for each operand's key, a choice for each value of a short
// range, a number field with the range's limits, a six-character field, a button per relay state;
// and every body the form can make the request parser takes.
TEST_F(Page, EachOperationsFormSendsWhatTheTableDeclares) {
  const std::string html(web::page_file("/")->body);
  static const std::regex form_tag(R"re(<form\b([^>]*)>([\s\S]*?)</form>)re");
  static const std::regex control_tag(R"re(<(input|select|button)\b([^>]*)>([\s\S]*?</select>)?)re");
  static const std::regex option_tag(R"re(<option\b[^>]*value="([^"]*)")re");
  std::set<std::string> forms;
  for (std::sregex_iterator f(html.begin(), html.end(), form_tag), end; f != end; ++f) {
    const auto op_name = attribute((*f)[1], "data-operation");
    if (!op_name) continue;
    SCOPED_TRACE("the form of " + *op_name);
    forms.insert(*op_name);
    const OperationSpec* op = find_operation(*op_name);
    ASSERT_TRUE(op) << "no such operation";
    // Each control's name, and the values it can send (a number field: its limits, and just past them).
    std::map<std::string, std::vector<Json>> can_send;
    std::map<std::string, std::vector<Json>> refused_past;
    const std::string inside = (*f)[2];
    for (std::sregex_iterator c(inside.begin(), inside.end(), control_tag); c != end; ++c) {
      const std::string kind = (*c)[1], tag = (*c)[2];
      const auto name = attribute(tag, "name");
      if (!name) continue;
      const Operand* operand = nullptr;
      for (const Operand& o : op->operands)
        if (o.key && *name == o.key) operand = &o;
      ASSERT_TRUE(operand) << "a control named " << *name << " that the operation does not take";
      auto& values = can_send[*name];
      if (kind == "select") {
        const std::string options = (*c)[3];
        std::vector<int> offered;
        for (std::sregex_iterator o(options.begin(), options.end(), option_tag); o != end; ++o)
          offered.push_back(std::stoi((*o)[1]));
        std::vector<int> range;
        for (int v = operand->low; v <= operand->high; ++v) range.push_back(v);
        EXPECT_EQ(offered, range) << *name;
        for (int v : offered) values.emplace_back(v);
      } else if (kind == "button") {
        values.emplace_back(attribute(tag, "value").value_or(""));
      } else if (attribute(tag, "type") == "number") {
        EXPECT_EQ(attribute(tag, "min"), std::to_string(operand->low)) << *name;
        EXPECT_EQ(attribute(tag, "max"), std::to_string(operand->high)) << *name;
        values = {operand->low, operand->high};
        refused_past[*name] = {operand->low - 1, operand->high + 1};
      } else {
        EXPECT_EQ(operand->holds, Holds::characters) << *name;
        EXPECT_EQ(attribute(tag, "minlength"), std::to_string(kValueLength)) << *name;
        EXPECT_EQ(attribute(tag, "maxlength"), std::to_string(kValueLength)) << *name;
        EXPECT_EQ(attribute(tag, "pattern"), "[ -~]{" + std::to_string(kValueLength) + "}") << *name;
        values = {"123456", " ~!az|"};
      }
    }
    std::set<std::string> keys, named;
    for (const Operand& o : op->operands)
      if (o.key) keys.insert(o.key);
    for (const auto& [name, values] : can_send) named.insert(name);
    EXPECT_EQ(named, keys);
    for (const Operand& o : op->operands) {
      if (o.holds == Holds::relay_state) {
        EXPECT_EQ(can_send[o.key], (std::vector<Json>{"on", "off"}));
      }
    }

    // Every body the form can make is taken; a number past the field's limits is not.
    Json body = Json::object();
    for (const auto& [name, values] : can_send) body[name] = values.front();
    auto parses = [&](const Json& b) {
      std::string why;
      return parse_operation("1b", *op_name, b.dump(), why).has_value();
    };
    for (const auto& [name, values] : can_send)
      for (const Json& v : values) {
        Json b = body;
        b[name] = v;
        EXPECT_TRUE(parses(b)) << b.dump();
      }
    for (const auto& [name, values] : refused_past)
      for (const Json& v : values) {
        Json b = body;
        b[name] = v;
        EXPECT_FALSE(parses(b)) << b.dump();
      }
  }
  std::set<std::string> on_one_node;
  for (const OperationSpec& op : operation_table())
    if (op.finds == Finds::answer) on_one_node.insert(op.name);
  EXPECT_EQ(forms, on_one_node);
}

TEST_F(Page, TheHistoryGivesTheLastRowOfEachSpanWhenAsked) {
  TempDir dir;
  std::string why;
  auto store = Store::open({dir.path + "/db", 365, 0}, why);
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
    n.address = 0x10;
    n.reading = "100000";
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
  // The address is hexadecimal, as wherever a person types one: 10 is node 10, not node a.
  for (const std::string address : {"10", "0x10"}) {
    const Reply r = curl(api.port(), "GET", "/api/v1/readings/history?every=60&address=" + address);
    EXPECT_EQ(r.json()["address"], 0x10) << r.body;
    EXPECT_EQ(r.json()["rows"].size(), 1u) << r.body;
    EXPECT_EQ(r.json()["rows"][0]["reading"], "100000") << r.body;
  }
  for (const std::string bad : {"0", "100", "1g", "-5"}) {
    const Reply r = curl(api.port(), "GET", "/api/v1/readings/history?address=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("1 to ff in hexadecimal"), std::string::npos) << r.body;
  }
  EXPECT_EQ(readings("&order=desc&limit=3"), (Readings{"000006", "000005", "000004"}));
  EXPECT_EQ(readings("&order=desc&limit=2&until=" + iso_utc(start + seconds(12))), (Readings{"000003", "000002"}));
  EXPECT_EQ(readings("&every=10&order=desc"), (Readings{"000006", "000005", "000003"}));
  const struct {
    std::string query, says;
  } bad[] = {
      {"&every=0", "every must be"},       {"&every=-1", "every must be"},     {"&every=", "every must be"},
      {"&every=1.5", "every must be"},     {"&every=ten", "every must be"},    {"&every=100000", "every must be"},
      {"&order=up", "order must be"},      {"&until=yesterday", "until must"}, {"&limit=0", "limit must"},
      {"&limit=3&limit=4", "more than once"}, {"&offset=3", "unknown parameter"},
  };
  for (const auto& b : bad) {
    const Reply r = curl(api.port(), "GET", "/api/v1/readings/history?address=5" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_NE(r.body.find(b.says), std::string::npos) << b.query << ": " << r.body;
  }
  // The page learns from the status whether there is any history to ask for.
  EXPECT_EQ(curl(api.port(), "GET", "/api/v1/status").json()["history"], true);
  PageApi without(s, nullptr);
  EXPECT_EQ(curl(without.port(), "GET", "/api/v1/status").json()["history"], false);
}

}  // namespace
}  // namespace okavin::service::testing
