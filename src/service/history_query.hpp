#pragma once
// The paging that the history and the verdicts take from a request's query: since (from, taken),
// until (up to, not taken), limit and order, each checked here, so that a bad one is a 400 before
// the database is asked anything.
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace okavin::service {

struct Page {
  long long since_ms = 0;                                      // rows at or after this time
  long long until_ms = std::numeric_limits<long long>::max();  // rows before this time
  int limit = 1000;
  bool newest_first = false;  // order=desc: the newest `limit` rows, newest first
};

// The query's parameters, as the HTTP layer hands them over (a name may come more than once).
using QueryParams = std::multimap<std::string, std::string>;

// The page `params` asks for; nothing, with `error`, for a parameter that is not in `known` besides
// since, until, limit and order, one given twice, or a value out of its form.
std::optional<Page> parse_page(const QueryParams& params, const std::vector<std::string>& known, std::string& error);

// A whole number from `min` to `max`, as a query writes it (digits only).
std::optional<long long> query_number(const std::string& text, long long min, long long max);

}  // namespace okavin::service
