#pragma once
// Readings and verdicts kept in SQLite (--db FILE), in write-ahead-log mode, on a thread of their own
// so that the line never waits for the disk. Of each polled node one row per span of
// --store-every seconds is kept, the last reading of the span (held in memory until a pass of a
// later span comes, or the store closes); every verdict is kept as it comes. Rows older than --keep days are pruned at start and
// hourly, so the file stops growing once it holds that many days.
//
// A write that fails (the file locked by another program, a full disk, a read-only or broken file)
// is said at once in the log (then at most once a minute while it lasts), in the status and in the
// metrics; what was to be written waits in a bounded queue and is written once the fault clears.
// What does not fit in the queue is dropped, oldest first, and counted.
//
// The nodes' counts (okavin_counts_total) are kept as the store closes and taken out again as it
// opens (kept_counts.hpp).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "service/bus_events.hpp"
#include "service/history_query.hpp"
#include "service/kept_counts.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace okavin::service {

struct StoreSettings {
  std::string path;
  int keep_days = 365;
  int store_every_s = 60;          // 0: every pass's readings
  std::size_t queue_rows = 20000;  // rows waiting to be written at most
};

// How the store fares, for the status and the metrics.
struct StoreHealth {
  std::string failing;  // what the last write (or read) that failed said, until one goes through
  long failures = 0;    // writes and reads that failed since start
  long dropped = 0;     // rows lost: the queue was full, or they could not be written at the end
  std::size_t queued = 0;
};

// Rows as a client reads them, pulled from SQLite one at a time, so that an answer of any length
// takes little memory. A failure on the way ends the rows (and is told to the store).
class StoredRows {
 public:
  virtual ~StoredRows() = default;
  // The next row, or none after the last (or once a read failed).
  virtual std::optional<Json> next() = 0;
  // Whether the rows ended because a read failed: what was given is not all there is.
  virtual bool failed() const = 0;
};

class Store final : public BusListener {
 public:
  // Opens (or creates) the database; null with `error` set when it cannot be used at all. A file
  // that opens but cannot be written is a failure said at once.
  static std::unique_ptr<Store> open(const StoreSettings& settings, std::string& error);
  ~Store() override;  // writes what is held and queued (one try), then closes

  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  // Rows of one address within `page`; with `every_ms`, only the last row of each span of that many
  // milliseconds. Null, with `error`, when the database cannot be read.
  std::unique_ptr<StoredRows> readings(int address, const Page& page, long long every_ms, std::string& error);
  // Every operation's verdict within `page`: time, operation, address (none for a scan), verdict,
  // looks, client.
  std::unique_ptr<StoredRows> verdicts(const Page& page, std::string& error);
  // The last whole Check active kept, to stand until the first of this run.
  std::optional<VerdictEvent> last_scan(std::string& error);
  // The counts the last run kept, taken out of the database as it opened (see kept_counts.hpp).
  const KeptCounts& kept_counts() const { return kept_; }
  // The counts to keep as the store closes, in place of those it took.
  void keep_counts(KeptCounts counts);

  StoreHealth health() const;
  const std::string& path() const { return settings_.path; }
  int store_every_s() const { return settings_.store_every_s; }
  // Waits until everything queued so far is written, or a try at it has failed (tests, and the end).
  void flush();
  // A write (or a read) that failed: told, counted and shown until a write (a read) goes through.
  enum class Side { write, read };
  void failed(Side side, const std::string& what);
  void read_went_well();

 private:
  using Row = std::variant<PolledNode, VerdictEvent>;
  Store(StoreSettings settings, sqlite3* db);
  void writer();
  void queue(Row row);                           // under mutex_
  bool write(const std::deque<Row>& rows, std::string& why);
  bool prune(std::string& why);
  bool take_counts(bool out, std::string& why);
  bool write_counts(std::string& why);
  void release_held(long long before_span);     // under mutex_: rows of spans before this one
  std::unique_ptr<StoredRows> query(const std::string& sql, const std::vector<long long>& numbers,
                                    Json (*row)(sqlite3_stmt*), std::string& error);

  const StoreSettings settings_;
  sqlite3* db_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Row> rows_;
  std::size_t in_flight_ = 0;  // the first rows of rows_, being written
  long attempts_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};  // after a failed write
  bool closing_ = false;
  std::map<int, PolledNode> held_;  // each node's row of its current span
  StoreHealth health_;  // its failing is made up of the two below
  std::string write_failure_, read_failure_;
  long untold_ = 0;  // failures since the last one logged
  std::chrono::steady_clock::time_point told_at_{};
  long long last_prune_ms_ = 0;
  KeptCounts kept_;  // taken at open; written back at close, or those given since
  std::thread thread_;
};

}  // namespace okavin::service
