#include "service/store.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
    "CREATE INDEX IF NOT EXISTS verdicts_by_time ON verdicts (t);";

constexpr long long kDayMs = 24LL * 3600 * 1000;

// One prepared statement, finalised on every way out.
struct Statement {
  Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  sqlite3_stmt* s = nullptr;
  int rc;
};

long long now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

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

std::unique_ptr<Store> Store::open(const std::string& path, int keep_days, std::string& error) {
  std::string why;
  const auto real = in_existing_folder(path, why);
  if (!real || !prepare_database_file(*real, why)) {
    error = "cannot use the database " + path + ": " + why;
    return nullptr;
  }
  // The folder's links are resolved; NOFOLLOW refuses a link in the file's own place, which would
  // send the database, its -wal and its -shm wherever the link points.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(real->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  char* message = nullptr;
  if (rc != SQLITE_OK || sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "cannot use the database " + path + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Store>(new Store(*real, db, keep_days));
}

Store::Store(std::string path, sqlite3* db, int keep_days)
    : path_(std::move(path)), db_(db), keep_days_(keep_days) {
  prune(db_);
  thread_ = std::thread([this] { writer(); });
}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  thread_.join();
  sqlite3_close(db_);
}

void Store::post(std::function<void(sqlite3*)> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  changed_.notify_all();
}

void Store::writer() {
  for (;;) {
    std::function<void(sqlite3*)> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !work_.empty() || closing_; });
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
      writing_ = true;
    }
    work(db_);
    if (keep_days_ > 0 && now_ms() - last_prune_ms_ > 3600'000) prune(db_);
    std::lock_guard lock(mutex_);
    writing_ = false;
    changed_.notify_all();
  }
}

void Store::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return work_.empty() && !writing_; });
}

std::string Store::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Store::prune(sqlite3* db) {
  last_prune_ms_ = now_ms();
  if (keep_days_ <= 0) return;
  const long long before = last_prune_ms_ - keep_days_ * kDayMs;
  for (const char* sql : {"DELETE FROM readings WHERE t < ?", "DELETE FROM verdicts WHERE t < ?"}) {
    Statement st(db, sql);
    sqlite3_bind_int64(st.s, 1, before);
    sqlite3_step(st.s);
  }
}

void Store::pass(const PassResult& pass) {
  post([this, pass](sqlite3* db) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    Statement st(db, "INSERT INTO readings (t, address, reading, answered, judged, reason) VALUES (?,?,?,?,?,?)");
    for (const auto& n : pass.nodes) {
      sqlite3_reset(st.s);
      sqlite3_bind_int64(st.s, 1, epoch_ms(n.time));
      sqlite3_bind_int(st.s, 2, n.address);
      if (n.reading) sqlite3_bind_text(st.s, 3, n.reading->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st.s, 3);
      if (n.answered) sqlite3_bind_int(st.s, 4, *n.answered);
      else sqlite3_bind_null(st.s, 4);
      sqlite3_bind_int(st.s, 5, n.judged);
      if (n.reason.empty()) sqlite3_bind_null(st.s, 6);
      else sqlite3_bind_text(st.s, 6, n.reason.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st.s);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::lock_guard lock(mutex_);
      if (failure_.empty()) failure_ = "cannot write the database " + path_ + ": " + sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  });
}

void Store::verdict(const VerdictEvent& v) {
  post([this, v](sqlite3* db) {
    Statement st(db, "INSERT INTO verdicts (t, command, address, outcome, body, client) VALUES (?,?,?,?,?,?)");
    sqlite3_bind_int64(st.s, 1, epoch_ms(v.time));
    sqlite3_bind_text(st.s, 2, v.command.c_str(), -1, SQLITE_TRANSIENT);
    if (v.address >= 0) sqlite3_bind_int(st.s, 3, v.address);
    else sqlite3_bind_null(st.s, 3);
    sqlite3_bind_text(st.s, 4, outcome_name(v.outcome), -1, SQLITE_STATIC);
    const std::string body = dump(v.body);
    sqlite3_bind_text(st.s, 5, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.s, 6, v.client.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
      std::lock_guard lock(mutex_);
      if (failure_.empty()) failure_ = "cannot write the database " + path_ + ": " + sqlite3_errmsg(db);
    }
  });
}

Json Store::history(int address, long long since_ms, int limit, std::string& error, long long every_ms) const {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  Json rows = Json::array();
  {
    // With max(t), SQLite takes the other columns from the row that has it: the last of each span.
    Statement st(db, every_ms > 0
                         ? "SELECT max(t), reading, answered, judged FROM readings WHERE address = ? AND t >= ?"
                           " GROUP BY t / ? ORDER BY 1 LIMIT ?"
                         : "SELECT t, reading, answered, judged FROM readings WHERE address = ? AND t >= ?"
                           " ORDER BY t LIMIT ?");
    int column = 0;
    sqlite3_bind_int(st.s, ++column, address);
    sqlite3_bind_int64(st.s, ++column, since_ms);
    if (every_ms > 0) sqlite3_bind_int64(st.s, ++column, every_ms);
    sqlite3_bind_int(st.s, ++column, limit);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(st.s, 0)));
      const auto* reading = sqlite3_column_text(st.s, 1);
      rows.push_back({{"time", iso_utc(t)},
                      {"reading", reading ? reading_json(reinterpret_cast<const char*>(reading)) : Json(nullptr)},
                      {"answered", sqlite3_column_type(st.s, 2) == SQLITE_NULL ? Json(nullptr)
                                                                               : Json(sqlite3_column_int(st.s, 2) != 0)},
                      {"judged", sqlite3_column_int(st.s, 3) != 0}});
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!error.empty()) return nullptr;
  return rows;
}

}  // namespace okavin::service
