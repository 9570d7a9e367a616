#include "service/store.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "service/log.hpp"
#include "service/state_files.hpp"

namespace okavin::service {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS readings (t INTEGER NOT NULL, address INTEGER NOT NULL, reading TEXT,"
    " answered INTEGER, judged INTEGER NOT NULL, reason TEXT);"
    "CREATE INDEX IF NOT EXISTS readings_by_address ON readings (address, t);"
    "CREATE TABLE IF NOT EXISTS verdicts (t INTEGER NOT NULL, command TEXT NOT NULL, address INTEGER,"
    " outcome TEXT NOT NULL, body TEXT NOT NULL, client TEXT);"
    "CREATE INDEX IF NOT EXISTS verdicts_by_time ON verdicts (t);"
    // Each node's count as the last run ended; reading: what it was counted up to (null: none yet).
    "CREATE TABLE IF NOT EXISTS counts (address INTEGER PRIMARY KEY, total INTEGER NOT NULL, reading INTEGER);";

constexpr long long kDayMs = 24LL * 3600 * 1000;
constexpr std::size_t kBatch = 500;  // rows in one transaction
// How long a write waits for another program's lock before it fails and waits in the queue: short,
// so that the service's end is not held up by a lock.
constexpr int kBusyMs = 400;
constexpr auto kRetryAfter = std::chrono::seconds(1);
constexpr auto kTellEvery = std::chrono::minutes(1);

long long now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

SystemTime time_of(long long ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// One prepared statement, finalised on every way out.
struct Statement {
  Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* s = nullptr;
  int rc;
};

void bind_text(sqlite3_stmt* s, int column, const std::string* text) {
  if (text) sqlite3_bind_text(s, column, text->c_str(), -1, SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, column);
}

bool insert(sqlite3_stmt* s, const PolledNode& n) {
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, epoch_ms(n.time));
  sqlite3_bind_int(s, 2, n.address);
  bind_text(s, 3, n.reading ? &*n.reading : nullptr);
  if (n.answered) sqlite3_bind_int(s, 4, *n.answered);
  else sqlite3_bind_null(s, 4);
  sqlite3_bind_int(s, 5, n.judged);
  bind_text(s, 6, n.reason.empty() ? nullptr : &n.reason);
  return sqlite3_step(s) == SQLITE_DONE;
}

bool insert(sqlite3_stmt* s, const VerdictEvent& v) {
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, epoch_ms(v.time));
  sqlite3_bind_text(s, 2, v.command.c_str(), -1, SQLITE_TRANSIENT);
  if (v.address >= 0) sqlite3_bind_int(s, 3, v.address);
  else sqlite3_bind_null(s, 3);
  sqlite3_bind_text(s, 4, outcome_name(v.outcome), -1, SQLITE_STATIC);
  const std::string body = dump(v.body);
  bind_text(s, 5, &body);
  bind_text(s, 6, &v.client);
  return sqlite3_step(s) == SQLITE_DONE;
}

// The looks an operation took: a one-node operation's own, a scan's most at any address.
int looks_of(const Json& body) {
  const auto looks = body.find("looks");
  if (looks == body.end()) return 1;
  if (looks->is_number_integer()) return looks->get<int>();
  int most = 1;
  for (const auto& [address, n] : looks->items())
    if (n.is_number_integer()) most = std::max(most, n.get<int>());
  return most;
}

std::string column_text(sqlite3_stmt* s, int column) {
  const auto* text = sqlite3_column_text(s, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

Json reading_row(sqlite3_stmt* s) {
  const auto* reading = sqlite3_column_text(s, 1);
  return {{"time", iso_utc(time_of(sqlite3_column_int64(s, 0)))},
          {"reading", reading ? reading_json(reinterpret_cast<const char*>(reading)) : Json(nullptr)},
          {"answered", sqlite3_column_type(s, 2) == SQLITE_NULL ? Json(nullptr) : Json(sqlite3_column_int(s, 2) != 0)},
          {"judged", sqlite3_column_int(s, 3) != 0}};
}

Json verdict_row(sqlite3_stmt* s) {
  Json body = Json::parse(column_text(s, 3), nullptr, false);
  if (body.is_discarded()) body = nullptr;
  Json row = {{"time", iso_utc(time_of(sqlite3_column_int64(s, 0)))}, {"operation", column_text(s, 1)}};
  if (sqlite3_column_type(s, 2) != SQLITE_NULL) row["address"] = sqlite3_column_int(s, 2);
  row["looks"] = body.is_object() ? looks_of(body) : 1;
  row["verdict"] = std::move(body);
  row["client"] = column_text(s, 4);
  return row;
}

// A query's rows on a read-only connection of their own, which lives as long as they are read.
class SqliteRows final : public StoredRows {
 public:
  SqliteRows(Store& store, sqlite3* db, sqlite3_stmt* statement, Json (*make)(sqlite3_stmt*))
      : store_(store), db_(db), statement_(statement), make_(make), rc_(sqlite3_step(statement)) {}
  ~SqliteRows() override {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;
  // Whether the first step went well: the answer's status can still say so.
  bool began(std::string& error) const {
    if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db_);
    return false;
  }
  std::optional<Json> next() override {
    if (rc_ != SQLITE_ROW) {
      if (told_) return std::nullopt;
      told_ = true;
      if (rc_ == SQLITE_DONE) store_.read_went_well();
      else store_.failed(Store::Side::read, "cannot read the database " + store_.path() + ": " + sqlite3_errmsg(db_));
      return std::nullopt;
    }
    Json row = make_(statement_);
    rc_ = sqlite3_step(statement_);
    return row;
  }
  bool failed() const override { return rc_ != SQLITE_ROW && rc_ != SQLITE_DONE; }

 private:
  Store& store_;
  sqlite3* db_;
  sqlite3_stmt* statement_;
  Json (*make_)(sqlite3_stmt*);
  int rc_;
  bool told_ = false;
};

// A new database is made empty (SQLite takes an empty file for one) with mode 0600 whatever the
// umask, before SQLite opens it: SQLite would make it 0644 less the umask, and it makes the -wal and
// the -shm with the database's own mode. An existing file keeps its mode; a link in its place is
// refused here, with the reason, rather than by SQLite's "unable to open database file".
bool prepare_database_file(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int failure = errno;
  struct stat st{};
  if (failure != EEXIST) {
    why = std::strerror(failure);
    return false;
  }
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link (give the file it leads to)";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Store> Store::open(const StoreSettings& settings, std::string& error) {
  std::string why;
  const auto real = in_existing_folder(settings.path, why);
  if (!real || !prepare_database_file(*real, why)) {
    error = "cannot use the database " + settings.path + ": " + why;
    return nullptr;
  }
  // The folder's links are resolved; NOFOLLOW refuses a link in the file's own place, which would
  // send the database, its -wal and its -shm wherever the link points.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(real->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  char* message = nullptr;
  if (rc != SQLITE_OK || sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "cannot use the database " + settings.path + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  StoreSettings opened = settings;
  opened.path = *real;  // its readers open it there too
  return std::unique_ptr<Store>(new Store(std::move(opened), db));
}

Store::Store(StoreSettings settings, sqlite3* db) : settings_(std::move(settings)), db_(db) {
  std::string why;
  // SQLite opens a file it may not write for reading only, without a word: said here, at once.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    failed(Side::write, "cannot write the database " + settings_.path + ": it is read-only");
    take_counts(false, why);
  } else if (!prune(why) || !take_counts(true, why)) {
    failed(Side::write, why);
  }
  thread_ = std::thread([this] { writer(); });
}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  thread_.join();
  std::string why;
  if (!write_counts(why)) log_line(why + ": the nodes' counts start from 0 at the next start");
  sqlite3_close(db_);
}

void Store::keep_counts(KeptCounts counts) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(counts);
}

// The counts are taken out as they are read. Where they cannot be (the file read-only or locked),
// they are used all the same: a count and the reading it was counted to stay true of every later run,
// as long as the node's counter does not fall; what a run that ends well keeps replaces them.
bool Store::take_counts(bool out, std::string& why) {
  Statement all(db_, "SELECT address, total, reading FROM counts");
  int rc = all.rc;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(all.s);
    if (rc != SQLITE_ROW) break;
    KeptCount& k = kept_[sqlite3_column_int(all.s, 0)];
    k.total = sqlite3_column_int64(all.s, 1);
    if (sqlite3_column_type(all.s, 2) != SQLITE_NULL) k.counted_to = static_cast<long>(sqlite3_column_int64(all.s, 2));
  }
  if (rc != SQLITE_DONE) {
    kept_.clear();
    why = "cannot read the nodes' counts in the database " + settings_.path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  if (!out || sqlite3_exec(db_, "DELETE FROM counts", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  why = "cannot take the nodes' counts out of the database " + settings_.path + ": " + sqlite3_errmsg(db_);
  return false;
}

bool Store::write_counts(std::string& why) {
  std::lock_guard lock(mutex_);
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  Statement add(db_, "INSERT INTO counts (address, total, reading) VALUES (?,?,?)");
  bool ok = add.rc == SQLITE_OK && sqlite3_exec(db_, "DELETE FROM counts", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (auto at = kept_.begin(); ok && at != kept_.end(); ++at) {
    sqlite3_reset(add.s);
    sqlite3_bind_int(add.s, 1, at->first);
    sqlite3_bind_int64(add.s, 2, at->second.total);
    if (at->second.counted_to) sqlite3_bind_int64(add.s, 3, *at->second.counted_to);
    else sqlite3_bind_null(add.s, 3);
    ok = sqlite3_step(add.s) == SQLITE_DONE;
  }
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  why = "cannot keep the nodes' counts in the database " + settings_.path + ": " + sqlite3_errmsg(db_);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

void Store::failed(Side side, const std::string& what) {
  long more = 0;
  {
    std::lock_guard lock(mutex_);
    ++health_.failures;
    (side == Side::write ? write_failure_ : read_failure_) = what;
    const auto now = std::chrono::steady_clock::now();
    if (told_at_ != std::chrono::steady_clock::time_point{} && now - told_at_ < kTellEvery) {
      ++untold_;
      return;
    }
    told_at_ = now;
    more = untold_;
    untold_ = 0;
  }
  log_line(what + (more ? " (" + std::to_string(more) + " more failures since the last said)" : ""));
}

void Store::read_went_well() {
  std::lock_guard lock(mutex_);
  read_failure_.clear();
}

StoreHealth Store::health() const {
  std::lock_guard lock(mutex_);
  StoreHealth h = health_;
  h.failing = write_failure_.empty() ? read_failure_ : write_failure_;
  h.queued = rows_.size();
  return h;
}

void Store::queue(Row row) {
  if (rows_.size() >= settings_.queue_rows) {
    ++health_.dropped;
    if (in_flight_ >= rows_.size()) return;  // all of it is being written: the new row goes
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
  }
  rows_.push_back(std::move(row));
}

// Spans are told by the passes' own times, not the clock's: a row is put aside once a pass of a later
// span comes (or the store closes), so that no span gets two rows, whatever the clock does.
void Store::release_held(long long before_span) {
  const long long span_ms = settings_.store_every_s * 1000LL;
  for (auto at = held_.begin(); at != held_.end();) {
    if (span_ms <= 0 || epoch_ms(at->second.time) / span_ms < before_span) {
      queue(std::move(at->second));
      at = held_.erase(at);
    } else {
      ++at;
    }
  }
}

void Store::pass(const PassResult& pass) {
  std::lock_guard lock(mutex_);
  const long long span_ms = settings_.store_every_s * 1000LL;
  long long newest = std::numeric_limits<long long>::min();
  for (const auto& n : pass.nodes) {
    if (span_ms <= 0) {
      queue(n);
      continue;
    }
    const long long span = epoch_ms(n.time) / span_ms;
    newest = std::max(newest, span);
    const auto held = held_.find(n.address);
    if (held == held_.end()) {
      held_.emplace(n.address, n);
    } else if (epoch_ms(held->second.time) / span_ms != span) {
      queue(std::move(held->second));
      held->second = n;
    } else if (n.reading || !held->second.reading) {
      held->second = n;  // the span's last reading; a pass without one does not put it aside
    }
  }
  // A node no longer in the passes (another poller's, or gone from this one's) has its row written
  // too once its span is over.
  release_held(newest);
  changed_.notify_all();
}

void Store::verdict(const VerdictEvent& v) {
  std::lock_guard lock(mutex_);
  queue(v);
  changed_.notify_all();
}

bool Store::write(const std::deque<Row>& rows, std::string& why) {
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  Statement readings(db_, "INSERT INTO readings (t, address, reading, answered, judged, reason) VALUES (?,?,?,?,?,?)");
  Statement verdicts(db_, "INSERT INTO verdicts (t, command, address, outcome, body, client) VALUES (?,?,?,?,?,?)");
  bool ok = readings.rc == SQLITE_OK && verdicts.rc == SQLITE_OK;
  for (std::size_t i = 0; ok && i < rows.size(); ++i)
    ok = std::visit(
        [&](const auto& row) {
          if constexpr (std::is_same_v<std::decay_t<decltype(row)>, PolledNode>) return insert(readings.s, row);
          else return insert(verdicts.s, row);
        },
        rows[i]);
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  why = "cannot write the database " + settings_.path + ": " + sqlite3_errmsg(db_);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool Store::prune(std::string& why) {
  last_prune_ms_ = now_ms();
  if (settings_.keep_days <= 0) return true;
  const long long before = last_prune_ms_ - settings_.keep_days * kDayMs;
  for (const char* sql : {"DELETE FROM readings WHERE t < ?", "DELETE FROM verdicts WHERE t < ?"}) {
    Statement st(db_, sql);
    sqlite3_bind_int64(st.s, 1, before);
    if (st.rc != SQLITE_OK || sqlite3_step(st.s) != SQLITE_DONE) {
      why = "cannot prune the database " + settings_.path + ": " + sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

void Store::writer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closing_) release_held(std::numeric_limits<long long>::max());
    const auto now = std::chrono::steady_clock::now();
    if (rows_.empty() && closing_) return;
    if (rows_.empty() || (now < retry_at_ && !closing_)) {
      // A retry comes at its time.
      changed_.wait_until(lock, rows_.empty() ? now + kRetryAfter : std::min(retry_at_, now + kRetryAfter));
      continue;
    }
    in_flight_ = std::min(rows_.size(), kBatch);
    const std::deque<Row> batch(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
    const bool was_failing = !write_failure_.empty();
    lock.unlock();
    std::string why;
    bool ok = write(batch, why);
    if (ok && settings_.keep_days > 0 && now_ms() - last_prune_ms_ > 3600'000) ok = prune(why);
    if (!ok) failed(Side::write, why);
    lock.lock();
    ++attempts_;
    if (ok) {
      rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
      if (was_failing) {
        write_failure_.clear();
        told_at_ = {};  // a new fault is said at once
        const std::size_t waiting = rows_.size() + in_flight_;
        lock.unlock();
        log_line("the database " + settings_.path + " is written again (" + std::to_string(waiting) +
                 " rows had waited)");
        lock.lock();
      }
    } else {
      retry_at_ = std::chrono::steady_clock::now() + kRetryAfter;
      if (closing_) {  // one try at the end, no more: the rest is lost, and said so
        const std::size_t lost = rows_.size();
        health_.dropped += static_cast<long>(lost);
        rows_.clear();
        in_flight_ = 0;
        lock.unlock();
        log_line(std::to_string(lost) + " rows were lost at the end: " + why);
        return;
      }
    }
    in_flight_ = 0;
    changed_.notify_all();
  }
}

void Store::flush() {
  std::unique_lock lock(mutex_);
  const long seen = attempts_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return rows_.empty() || (attempts_ > seen && !write_failure_.empty()); });
}

std::unique_ptr<StoredRows> Store::query(const std::string& sql, const std::vector<long long>& numbers,
                                         Json (*row)(sqlite3_stmt*), std::string& error) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(settings_.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 2000) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    failed(Side::read, "cannot read the database " + settings_.path + ": " + error);
    return nullptr;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) sqlite3_bind_int64(statement, static_cast<int>(i) + 1, numbers[i]);
  auto rows = std::make_unique<SqliteRows>(*this, db, statement, row);
  if (!rows->began(error)) {
    failed(Side::read, "cannot read the database " + settings_.path + ": " + error);
    return nullptr;
  }
  return rows;
}

std::unique_ptr<StoredRows> Store::readings(int address, const Page& page, long long every_ms, std::string& error) {
  const std::string order = page.newest_first ? " DESC" : "";
  // With max(t), SQLite takes the other columns from the row that has it: the last of each span.
  const std::string sql =
      every_ms > 0 ? "SELECT max(t), reading, answered, judged FROM readings WHERE address = ? AND t >= ? AND t < ?"
                     " GROUP BY t / ? ORDER BY 1" + order + " LIMIT ?"
                   : "SELECT t, reading, answered, judged FROM readings WHERE address = ? AND t >= ? AND t < ?"
                     " ORDER BY t" + order + " LIMIT ?";
  std::vector<long long> numbers = {address, page.since_ms, page.until_ms};
  if (every_ms > 0) numbers.push_back(every_ms);
  numbers.push_back(page.limit);
  return query(sql, numbers, reading_row, error);
}

std::unique_ptr<StoredRows> Store::verdicts(const Page& page, std::string& error) {
  const std::string sql = std::string("SELECT t, command, address, body, client FROM verdicts WHERE t >= ? AND t < ?"
                                      " ORDER BY t") + (page.newest_first ? " DESC" : "") + " LIMIT ?";
  return query(sql, {page.since_ms, page.until_ms, page.limit}, verdict_row, error);
}

std::optional<VerdictEvent> Store::last_scan(std::string& error) {
  auto rows = query("SELECT t, command, address, body, client FROM verdicts WHERE command = 'scan'"
                    " AND body LIKE '%\"complete\":true%' ORDER BY t DESC LIMIT 1",
                    {}, verdict_row, error);
  if (!rows) return std::nullopt;
  const auto row = rows->next();
  if (!row || !(*row)["verdict"].is_object()) return std::nullopt;
  VerdictEvent v;
  v.command = "scan";
  v.body = (*row)["verdict"];
  v.time = time_of(*parse_iso((*row)["time"].get<std::string>()));
  v.client = (*row)["client"];
  return v;
}

}  // namespace okavin::service
