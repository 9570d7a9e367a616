/*
 * Both public functions share one helper that splits a time into date text and milliseconds, then
 * append the fraction and either the local offset or Z.
 */
#include "base/iso_time.hpp"

#include <cstdio>
#include <ctime>

namespace okavin {
namespace {

// The calendar time of `when` (local or UTC) written up to the seconds, and its milliseconds.
std::string seconds_text(std::chrono::system_clock::time_point when, bool utc, int& milli, std::tm& parts) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  milli = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // second 0 and -1, corrected here to second -1 and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  if (utc) ::gmtime_r(&secs, &parts);
  else ::localtime_r(&secs, &parts);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  return date;
}

}  // namespace

std::string iso_local_time(std::chrono::system_clock::time_point when) {
  int milli = 0;
  std::tm local{};
  const std::string date = seconds_text(when, false, milli, local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100; ISO 8601's extended form has +01:00
  char out[48];
  // With zone "+0100", %.3s prints "+01" and zone + 3 the remaining "00".
  std::snprintf(out, sizeof out, "%s.%03d%.3s:%s", date.c_str(), milli, zone, zone + 3);
  return out;
}

std::string iso_utc(std::chrono::system_clock::time_point when) {
  int milli = 0;
  std::tm utc{};
  const std::string date = seconds_text(when, true, milli, utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", date.c_str(), milli);
  return out;
}

}  // namespace okavin
