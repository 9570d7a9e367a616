// GET /api/v1/readings/history: the rows of one address written as they are read from the database,
// a page at a time, so that an answer of 100 000 rows takes no more memory than one of a thousand.
#include <memory>
#include <stdexcept>

#include "service/api_answer.hpp"
#include "service/http_api.hpp"
#include "service/requests.hpp"

namespace okavin::service {
namespace {

constexpr int kRowsPerPage = 500;

// A decimal number of at most `digits` digits from `low` to `high`.
std::optional<long long> bounded_number(const std::string& text, std::size_t digits, long long low, long long high) {
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long v = std::stoll(text);
  if (v < low || v > high) return std::nullopt;
  return v;
}

// The rows from `since_ms` on, page after page, until `limit` rows or the last.
struct HistoryPages {
  const Store& store;
  int address;
  long long since_ms;
  long long every_ms;
  int left;
  Json page;  // read, not yet written

  // The next page into `page`; false with `why` when the database fails.
  bool read(std::string& why) {
    page = left > 0 ? store.history(address, since_ms, std::min(left, kRowsPerPage), why, every_ms) : Json::array();
    if (!why.empty()) return false;
    left -= static_cast<int>(page.size());
    if (!page.empty()) since_ms = parse_iso(page.back()["time"].get<std::string>()).value_or(since_ms) + 1;
    return true;
  }
};

}  // namespace

HttpResponse HttpApi::history(const HttpRequest& req) const {
  if (!store_) return error_answer(404, "no history: the service runs without --db");
  for (const auto& [key, value] : req.params())
    if (key != "address" && key != "since" && key != "limit" && key != "every")
      return error_answer(400, "unknown parameter \"" + key.substr(0, 20) + "\"");
  const auto address = parse_address(req.param("address").value_or(""));
  if (!address) return error_answer(400, "address must be a node address, 1 to ff in hexadecimal (1b, or 0x1b)");
  long long since = 0;
  if (const auto s = req.param("since")) {
    const auto t = parse_iso(*s);
    if (!t) return error_answer(400, "since must be an ISO 8601 time, such as 2024-03-05T13:00:00Z");
    since = *t;
  }
  long long limit = 1000;
  if (const auto l = req.param("limit")) {
    const auto n = bounded_number(*l, 6, 1, 100000);
    if (!n) return error_answer(400, "limit must be a number from 1 to 100000");
    limit = *n;
  }
  // every=SECONDS: one row, the last, of each span of that many seconds (a chart over a day).
  long long every_ms = 0;
  if (const auto e = req.param("every")) {
    const auto n = bounded_number(*e, 5, 1, 99999);
    if (!n) return error_answer(400, "every must be a number of seconds from 1 to 99999");
    every_ms = *n * 1000;
  }
  auto pages = std::make_shared<HistoryPages>(HistoryPages{*store_, *address, since, every_ms, static_cast<int>(limit), {}});
  std::string why;
  if (!pages->read(why)) return error_answer(500, "the database: " + why);  // before anything is sent
  HttpResponse res;
  res.content_type = "application/json";
  res.pull = [pages, first = true, written = false](std::string& out) mutable {
    if (first) {
      out += "{\"address\":" + std::to_string(pages->address) + ",\"rows\":[";
      first = false;
    }
    for (const Json& row : pages->page) {
      if (written) out += ',';
      out += dump(row);
      written = true;
    }
    const bool last = pages->page.size() < static_cast<std::size_t>(kRowsPerPage) || pages->left <= 0;
    if (last) {
      out += "]}\n";
      return false;
    }
    std::string failed;
    if (!pages->read(failed)) throw std::runtime_error("the database: " + failed);  // the answer is cut short
    return true;
  };
  return res;
}

}  // namespace okavin::service
