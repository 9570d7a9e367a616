#pragma once
// A database of readings as long as a site's: `rows` rows of one node, a pass's time apart, in the
// tables the service makes (which must be there: Store::open makes them), written in one statement
// so that a hundred thousand take a moment rather than a pass's time each. The last row's reading is
// the row count less one, in six digits ("099999"). For the tests and benches that link the service.
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace okavin::test {

// True once written; false with `why` otherwise.
inline bool fill_history(const std::string& db, int address, int rows, std::string& why) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    why = sqlite3_errmsg(h);
    sqlite3_close(h);
    return false;
  }
  const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(540LL * rows);
  const long long start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows - 1) +
                          ") INSERT INTO readings (t, address, reading, answered, judged) SELECT " +
                          std::to_string(start_ms) + " + i * 540, " + std::to_string(address) +
                          ", printf('%06d', i % 1000000), 1, 1 FROM n";
  const bool ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) why = sqlite3_errmsg(h);
  sqlite3_close(h);
  return ok;
}

}  // namespace okavin::test
