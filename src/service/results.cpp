#include "service/results.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

namespace okavin::service {

long long epoch_ms(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string iso_utc(SystemTime when) {
  const long long ms = epoch_ms(when);
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", date, milli);
  return out;
}

std::optional<long long> parse_iso(const std::string& text) {
  static const std::regex form(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:?\d{2})?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  if (m[4].matched) {
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    if (m[6].matched) t.tm_sec = std::stoi(m[6]);
  }
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  long long ms = static_cast<long long>(::timegm(&t)) * 1000;
  if (m[7].matched) {
    std::string frac = m[7].str().substr(0, 3);
    while (frac.size() < 3) frac += '0';
    ms += std::stoi(frac);
  }
  if (m[8].matched && m[8].str() != "Z") {
    std::string off = m[8].str();
    const int sign = off[0] == '-' ? -1 : 1;
    off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
    const int hours = std::stoi(off.substr(1, 2)), minutes = std::stoi(off.substr(3, 2));
    ms -= sign * (hours * 60 + minutes) * 60'000LL;
  }
  return ms;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::answered: return "answered";
    case Outcome::no_answer: return "no_answer";
    default: return "not_judged";
  }
}

const char* disturbance_kind(Disturbance d) {
  switch (d) {
    case Disturbance::none: return "none";
    case Disturbance::bytes_during_probe: return "bytes_during_probe";
    case Disturbance::receive_error: return "receive_error";
    case Disturbance::timed_out: return "timed_out";
    default: return "irregular";
  }
}

Outcome Answer::outcome() const {
  if (why != Disturbance::none) return Outcome::not_judged;
  return answered ? Outcome::answered : Outcome::no_answer;
}

Json Answer::json() const {
  Json j = {{"command", command}, {"address", address}};
  if ((command == "preset" || command == "divider") && operands.size() > 1) j["value"] = operands[1];
  if (command == "relay" && operands.size() > 1) j["relay"] = operands[1];
  const bool judged = why == Disturbance::none;
  j["answered"] = judged ? Json(answered) : Json(nullptr);
  j["judged"] = judged;
  if (!judged) j["reason"] = describe(why);
  j["looks"] = looks;
  return j;
}

Json ScanResult::json() const {
  Json list = Json::array(), skipped = Json::array(), reasons = Json::object();
  for (int a : present) list.push_back(a);
  for (const auto& [a, why] : not_judged) {
    skipped.push_back(a);
    reasons[std::to_string(a)] = describe(why);
  }
  // No frame follows the one to ff, so nothing ever judges it.
  skipped.push_back(255);
  reasons["255"] = "no frame follows the one to ff";
  return {{"command", "scan"}, {"present", list}, {"not_judged", skipped}, {"reasons", reasons}};
}

Json NodeReading::json() const {
  Json j = {{"address", address},
            {"reading", reading ? Json(*reading) : Json(nullptr)},
            {"answered", answered ? Json(*answered) : Json(nullptr)},
            {"judged", judged},
            {"time", iso_utc(time)},
            {"stale", stale}};
  if (!reading && !reason.empty()) j["reason"] = reason;
  return j;
}

}  // namespace okavin::service
