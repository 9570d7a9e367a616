/*
 * Turns the runner's poll passes into the service's node records and JSON, and converts times and
 * readings given as text into numbers. pass_result copies each node's sweep verdict and reading
 * into a PolledNode stamped with the pass's time, and PolledNode::json later renders that record.
 * Text that does not fit its expected form gives nullopt.
 */
#include "service/results.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

namespace okavin::service {

long long epoch_ms(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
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
  // timegm reads the fields as UTC whatever the host's time zone; a written offset is taken off
  // below.
  long long ms = static_cast<long long>(::timegm(&t)) * 1000;
  if (m[7].matched) {
    // Cut or padded to exactly three digits, so ".5" adds 500 ms and ".123456" adds 123.
    std::string frac = m[7].str().substr(0, 3);
    while (frac.size() < 3) frac += '0';
    ms += std::stoi(frac);
  }
  if (m[8].matched && m[8].str() != "Z") {
    std::string off = m[8].str();
    const int sign = off[0] == '-' ? -1 : 1;
    // Without the colon, "+02:00" and "+0200" slice at the same positions.
    off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
    const int hours = std::stoi(off.substr(1, 2)), minutes = std::stoi(off.substr(3, 2));
    // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
    // 10:00 UTC, 12:00-05:30 becomes 17:30.
    ms -= static_cast<long long>(sign * (hours * 60 + minutes)) * 60'000LL;
  }
  return ms;
}

std::optional<long> reading_number(const std::string& reading) {
  // Six plain digits cannot make stol throw or overflow; leading zeros are dropped, so "001234"
  // gives 1234.
  if (reading.size() != 6 || reading.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stol(reading);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* not_judged_kind(const Verdict& verdict) {
  return reason_label(verdict.reason);
}

PassResult pass_result(const PollPass& pass, SystemTime time, double seconds) {
  PassResult out;
  out.start = pass.start & 0xFF;
  out.time = time;
  out.seconds = seconds;
  out.looks = pass.looks;
  out.number = pass.number;
  for (const NodeReading& r : pass.nodes) {
    PolledNode n;
    n.address = r.address;
    n.time = time;
    n.judged = r.judged();
    n.why = r.not_judged;
    n.reading = r.reading();
    if (!n.reading) n.reason = no_reading_reason(r);
    // Without a standing verdict, answered stays empty and unclean false, so silence is not
    // confused with an unknown.
    if (n.judged) {
      n.answered = r.answered;
      n.unclean = r.answered && !n.reading;
    }
    out.nodes.push_back(std::move(n));
  }
  return out;
}

Json PolledNode::json() const {
  Json j = node_json(address, judged ? answered : std::nullopt, reading, reason);
  j["time"] = iso_utc(time);
  j["stale"] = stale;
  return j;
}

Json line_json(bool up, const std::string& reason, const std::string& device, int baud) {
  return {{"line", up ? "up" : "down"}, {"reason", up ? Json(nullptr) : Json(reason)}, {"device", device}, {"baud", baud}};
}

}  // namespace okavin::service
