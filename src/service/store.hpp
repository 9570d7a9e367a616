#pragma once
// Readings and verdicts kept in SQLite (--db FILE): every refresh pass's readings and every
// operation's verdict with its time, in write-ahead-log mode, each pass written as one transaction
// as it ends, on a thread of its own so that the line never waits for the disk. A restart on the same
// file keeps the history; rows older than --keep days are pruned.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/bus_events.hpp"

struct sqlite3;

namespace okavin::service {

class Store final : public BusListener {
 public:
  // Opens (or creates) the database; null with `error` set when it cannot be used.
  static std::unique_ptr<Store> open(const std::string& path, int keep_days, std::string& error);
  ~Store() override;  // writes what is queued, then closes

  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  // Rows of one address from `since_ms` on, oldest first, at most `limit`; with `every_ms`, only the
  // last row of each span of that many milliseconds.
  Json history(int address, long long since_ms, int limit, std::string& error, long long every_ms = 0) const;
  // The first write that failed, for the log; empty while all went well.
  std::string failure() const;
  // Waits until everything queued so far is written (tests, and the end).
  void flush();

 private:
  Store(std::string path, sqlite3* db, int keep_days);
  void writer();
  void post(std::function<void(sqlite3*)> work);
  void prune(sqlite3* db);

  std::string path_;
  sqlite3* db_;
  int keep_days_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void(sqlite3*)>> work_;
  bool writing_ = false;
  bool closing_ = false;
  std::string failure_;
  long long last_prune_ms_ = 0;
  std::thread thread_;
};

}  // namespace okavin::service
