/*
 * Parses the body once, noting the keys on the way, because the finished JSON value no longer
 * shows that a key came twice.
 */
#include "service/json_body.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace okavin::service {

bool json_object_body(const std::string& body, std::string& why) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    why = "a POST needs a JSON object body ({} when there is nothing to say)";
    return false;
  }
  // The keys seen in each object still open, innermost last.
  std::vector<std::set<std::string>> open;
  bool twice = false;
  const auto keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end && !open.empty()) open.pop_back();
    // Only the innermost open object is searched: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does
    // not.
    if (event == Event::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) twice = true;
    return true;
  };
  // The last argument turns exceptions off: a body that does not parse gives a discarded value,
  // which must be tested before anything else is asked of it.
  const nlohmann::json j = nlohmann::json::parse(body, keys, false);
  if (j.is_discarded()) {
    why = "the body is not JSON";
    return false;
  }
  if (twice) {
    why = "a key comes twice in the body";
    return false;
  }
  if (!j.is_object()) {
    why = "the body must be a JSON object";
    return false;
  }
  return true;
}

}  // namespace okavin::service
