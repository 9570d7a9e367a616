/*
 * Turns a request's query into a checked Page, or into an error text for the client. parse_page()
 * first rejects unknown and repeated names over the whole query, then reads the paging values; an
 * absent one keeps the Page's default. Values under the caller's own names are left for the caller
 * to check, with query_number() where they are whole numbers.
 */
#include "service/history_query.hpp"

#include <algorithm>

#include "service/results.hpp"

namespace okavin::service {

std::optional<long long> query_number(const std::string& text, long long min, long long max) {
  // Eighteen digits reach at most 999999999999999999, which fits a long long, so stoll cannot
  // throw; signs and spaces fail the digit test.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long long n = std::stoll(text);
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<Page> parse_page(const QueryParams& params, const std::vector<std::string>& known, std::string& error) {
  static const std::vector<std::string> kPaging = {"since", "until", "limit", "order"};
  for (const auto& [key, value] : params) {
    if (std::find(kPaging.begin(), kPaging.end(), key) == kPaging.end() &&
        std::find(known.begin(), known.end(), key) == known.end()) {
      error = "unknown parameter \"" + key.substr(0, 20) + "\"";
      return std::nullopt;
    }
    // The lookup below sees one value per name, so a second would be dropped silently.
    if (params.count(key) > 1) {
      error = "\"" + key.substr(0, 20) + "\" is given more than once";
      return std::nullopt;
    }
  }
  auto value = [&](const char* key) -> const std::string* {
    const auto at = params.find(key);
    return at == params.end() ? nullptr : &at->second;
  };
  Page page;
  for (auto [key, into] : {std::pair{"since", &page.since_ms}, std::pair{"until", &page.until_ms}}) {
    if (const std::string* text = value(key)) {
      const auto t = parse_iso(*text);
      if (!t) {
        error = std::string(key) + " must be an ISO 8601 time, such as 2024-03-05T13:00:00Z";
        return std::nullopt;
      }
      *into = *t;
    }
  }
  if (const std::string* text = value("limit")) {
    const auto n = query_number(*text, 1, 100000);
    if (!n) {
      error = "limit must be a number from 1 to 100000";
      return std::nullopt;
    }
    page.limit = static_cast<int>(*n);
  }
  if (const std::string* text = value("order")) {
    if (*text != "asc" && *text != "desc") {
      error = "order must be asc (oldest first) or desc (newest first)";
      return std::nullopt;
    }
    page.newest_first = *text == "desc";
  }
  return page;
}

}  // namespace okavin::service
