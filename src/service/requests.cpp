/*
 * Turns a client's path and JSON body into a command name and text operands. parse_operation()
 * reads the address first, then the body, then checks the fields the named operation takes; the
 * first thing wrong fills `error` and ends the parse with no request. The field checks come before
 * the values are read, because the readers assume that the field exists. Numbers become lower-case
 * hexadecimal, while relay states and six-character values go through as they were sent.
 */
#include "service/requests.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "operations/runner.hpp"

namespace okavin::service {
namespace {

using Json = nlohmann::json;

// Gives no prefix and no padding: 27 becomes "1b" and 0 becomes "0". The buffer holds seven digits
// and the terminator, ample for the values up to 255 passed here.
std::string hex(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// A body of nothing but white space counts as {}. With exceptions turned off, parse() reports bad
// input as a discarded value, which is tested before the type.
std::optional<Json> object_body(const std::string& body, std::string& error) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    error = "the body is not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    error = "the body must be a JSON object";
    return std::nullopt;
  }
  return j;
}

// The set is both what may appear and what must appear: an extra field and a missing one are both
// refused, and an empty set accepts only {}.
bool only_fields(const Json& j, const std::set<std::string>& allowed, std::string& error) {
  for (const auto& [key, value] : j.items()) {
    if (!allowed.count(key)) {
      error = "unknown field \"" + key + "\"";
      return false;
    }
  }
  for (const auto& key : allowed) {
    if (!j.contains(key)) {
      error = "missing field \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// An integer field from `low` to `high`.
std::optional<int> small_int(const Json& j, const std::string& key, int low, int high, std::string& error) {
  // at() throws when the key is absent, so only_fields() has to have passed first. The range is
  // checked as long long before narrowing to int; 1.0 and true are refused because they are not
  // JSON integers.
  const Json& v = j.at(key);
  if (!v.is_number_integer() || v.get<long long>() < low || v.get<long long>() > high) {
    error = "\"" + key + "\" must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
    return std::nullopt;
  }
  return static_cast<int>(v.get<long long>());
}

}  // namespace

std::optional<int> parse_address(const std::string& text) {
  // Eight characters at most keep the sum below within a long: the largest are 99999999 and
  // 0xffffff.
  if (text.empty() || text.size() > 8) return std::nullopt;
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at the
  // x.
  const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = is_hex ? text.substr(2) : text;
  if (digits.empty()) return std::nullopt;
  long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (is_hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (is_hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // "0x1b" gives 1, then 1 * 16 + 11 = 27; "027" is decimal and gives 27 as well.
    v = v * (is_hex ? 16 : 10) + d;
  }
  if (v < 1 || v > 255) return std::nullopt;
  return static_cast<int>(v);
}

bool empty_body(const std::string& body, std::string& error) {
  const auto j = object_body(body, error);
  return j && only_fields(*j, {}, error);
}

std::optional<Request> parse_operation(const std::string& address_text, const std::string& op,
                                       const std::string& body, std::string& error) {
  const auto address = parse_address(address_text);
  if (!address) {
    error = "the node address must be 1 to 255, decimal or 0x hexadecimal: " + address_text.substr(0, 20);
    return std::nullopt;
  }
  const auto j = object_body(body, error);
  if (!j) return std::nullopt;
  Request r;
  // The address is the first operand of every command, in hexadecimal: a path with 27 gives "1b".
  r.operands.push_back(hex(*address));
  if (op == "relay") {
    if (!only_fields(*j, {"state"}, error)) return std::nullopt;
    const Json& s = j->at("state");
    if (!s.is_string() || (s != "on" && s != "off")) {
      error = "\"state\" must be \"on\" or \"off\"";
      return std::nullopt;
    }
    r.command = "relay";
    r.operands.push_back(s.get<std::string>());
  } else if (op == "preset" || op == "divider") {
    if (!only_fields(*j, {"value"}, error)) return std::nullopt;
    const Json& v = j->at("value");
    if (!v.is_string() || !six_characters(v.get<std::string>())) {
      error = "\"value\" must be a string of exactly six printable characters";
      return std::nullopt;
    }
    r.command = op;
    r.operands.push_back(v.get<std::string>());
  } else if (op == "reset") {
    if (!only_fields(*j, {}, error)) return std::nullopt;
    r.command = "reset";
  } else if (op == "setup") {
    if (!only_fields(*j, {"count", "loop", "debounce", "power_on", "delay"}, error)) return std::nullopt;
    r.command = "setup";
    // This list fixes the operand order: address, count, loop, debounce, power_on, delay. The set
    // above is sorted by name and could not serve for it.
    for (const char* key : {"count", "loop", "debounce", "power_on"}) {
      const auto v = small_int(*j, key, 0, 1, error);
      if (!v) return std::nullopt;
      r.operands.push_back(hex(*v));
    }
    const auto delay = small_int(*j, "delay", 0, 9, error);
    if (!delay) return std::nullopt;
    r.operands.push_back(hex(*delay));
  } else {
    error = "no such operation: " + op.substr(0, 20);
    return std::nullopt;
  }
  return r;
}

}  // namespace okavin::service
