#pragma once
// Times as ISO 8601 text with milliseconds, for the CSV files, the commands' JSON and the service.
#include <chrono>
#include <string>

namespace okavin {

// 2024-03-05T14:07:09.042+01:00, in the local time zone.
std::string iso_local_time(std::chrono::system_clock::time_point when);
// 2024-03-05T13:07:09.042Z
std::string iso_utc(std::chrono::system_clock::time_point when);

}  // namespace okavin
