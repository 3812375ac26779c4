#include "store/sqlite/sqlite_record_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "store/sqlite/restore_watcher.hpp"
#include "store/sqlite/sqlite_connection.hpp"
#include "store/sqlite/sqlite_outside_changes.hpp"

namespace vondrel {
namespace {

constexpr std::int64_t kSchemaVersion = 3;

// Restores kept in the restore log; older ones are dropped.
constexpr std::int64_t kRestoreLogRows = 1000;

// record_history_sizes covers the walk over a record's earlier versions and
// their sizes that each store makes, so that it never reads the rows;
// record_history_by_account the walk over an account's oldest earlier
// versions when its quota needs room. `account` and `bytes` come before
// `parts`, so that reading them never walks a large body's overflow pages.
constexpr std::string_view kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS records (
  namespace TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version   INTEGER NOT NULL,
  account   TEXT NOT NULL,
  bytes     INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  parts     TEXT NOT NULL,
  PRIMARY KEY (namespace, record_id)
);
CREATE TABLE IF NOT EXISTS record_history (
  namespace TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version   INTEGER NOT NULL,
  account   TEXT NOT NULL,
  bytes     INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  parts     TEXT NOT NULL,
  PRIMARY KEY (namespace, record_id, version)
);
CREATE INDEX IF NOT EXISTS record_history_sizes ON record_history (namespace, record_id, version, bytes);
CREATE INDEX IF NOT EXISTS record_history_by_account ON record_history (account, stored_at, version);
CREATE TABLE IF NOT EXISTS account_usage (
  account       TEXT PRIMARY KEY,
  current_bytes INTEGER NOT NULL DEFAULT 0,
  history_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS restore_log (
  seq         INTEGER PRIMARY KEY,
  namespace   TEXT NOT NULL,
  record_id   TEXT NOT NULL,
  version     INTEGER NOT NULL,
  restored_at INTEGER NOT NULL
);
)sql";

// Schema 1 kept no byte count with the earlier versions; this brings it to
// schema 2's tables.
constexpr std::string_view kUpgradeFrom1 = R"sql(
ALTER TABLE record_history RENAME TO record_history_1;
CREATE TABLE record_history (
  namespace TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version   INTEGER NOT NULL,
  bytes     INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  parts     TEXT NOT NULL,
  PRIMARY KEY (namespace, record_id, version)
);
INSERT INTO record_history (namespace, record_id, version, bytes, stored_at, parts)
  SELECT namespace, record_id, version, length(CAST(parts AS BLOB)), stored_at, parts FROM record_history_1;
DROP TABLE record_history_1;
)sql";

// Schema 2 kept neither who stored a version nor the current version's
// size. Its tables are set aside before kCreateSchema makes schema 3's, and
// copied over after (kUpgradeFrom2After). A keychain's versions were stored
// by the account that owns it; who stored a shared record's versions is
// not known: they are charged to no account ('').
constexpr std::string_view kUpgradeFrom2Before = R"sql(
ALTER TABLE records RENAME TO records_2;
ALTER TABLE record_history RENAME TO record_history_2;
DROP INDEX IF EXISTS record_history_sizes;
)sql";
constexpr std::string_view kUpgradeFrom2After = R"sql(
INSERT INTO records (namespace, record_id, version, account, bytes, stored_at, parts)
  SELECT namespace, record_id, version, namespace, length(CAST(parts AS BLOB)), stored_at, parts
  FROM records_2;
INSERT INTO record_history (namespace, record_id, version, account, bytes, stored_at, parts)
  SELECT namespace, record_id, version, namespace, bytes, stored_at, parts FROM record_history_2;
DROP TABLE records_2;
DROP TABLE record_history_2;
INSERT INTO account_usage (account, current_bytes, history_bytes)
  SELECT account, sum(current_bytes), sum(history_bytes) FROM (
    SELECT account, bytes AS current_bytes, 0 AS history_bytes FROM records
    UNION ALL
    SELECT account, 0, bytes FROM record_history)
  GROUP BY account;
)sql";

// Creates the database file with mode 0600 when it does not exist yet (an
// empty file is an empty database), so that SQLite never creates it with
// its own default mode.
Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Status::success();
  }
  if (errno == EEXIST) return Status::success();
  return Error{"cannot create database " + path.string() + ": " + std::strerror(errno)};
}

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs a prepared statement that yields no rows, then resets it.
Status run(SqliteStatement& statement) {
  auto stepped = statement.step();
  statement.reset();
  if (!stepped) return stepped.error();
  return Status::success();
}

// Steps `statement` through its rows, calling `on_row` on each until it
// returns false or the rows end, then resets the statement.
template <class OnRow>
Status each_row(SqliteStatement& statement, OnRow on_row) {
  Status status = Status::success();
  for (;;) {
    auto row = statement.step();
    if (!row) {
      status = row.error();
      break;
    }
    if (!*row || !on_row()) break;
  }
  statement.reset();
  return status;
}

}  // namespace

struct SqliteRecordStore::Writer {
  SqliteConnection db;
  SqliteStatement begin, commit, rollback, savepoint, release, rollback_to;
  SqliteStatement select_version, copy_to_history, upsert_current, select_pruned, prune_history,
      select_history_bytes, select_history_body, log_restore, prune_restore_log, select_usage,
      add_usage, select_oldest_own, drop_history_version;
};

struct SqliteRecordStore::Reader {
  SqliteConnection db;
  SqliteStatement select_current;
  SqliteStatement select_before;
  SqliteStatement select_versions;
  SqliteStatement select_restores;
  SqliteStatement select_usage;
};

// A reader borrowed from the pool, returned when the lease ends.
class SqliteRecordStore::ReaderLease {
 public:
  ReaderLease(SqliteRecordStore* store, std::unique_ptr<Reader> reader)
      : store_(store), reader_(std::move(reader)) {}
  ReaderLease(ReaderLease&&) noexcept = default;
  ~ReaderLease() {
    if (reader_) {
      std::lock_guard lock(store_->readers_mutex_);
      store_->idle_readers_.push_back(std::move(reader_));
    }
  }
  Reader& operator*() { return *reader_; }
  Reader* operator->() { return reader_.get(); }

 private:
  SqliteRecordStore* store_;
  std::unique_ptr<Reader> reader_;
};

SqliteRecordStore::SqliteRecordStore(Options options)
    : options_(std::move(options)), writes_(options_.max_queued_writes, options_.max_batch) {}

Result<std::unique_ptr<SqliteRecordStore>> SqliteRecordStore::open(const Options& options) {
  std::unique_ptr<SqliteRecordStore> store(new SqliteRecordStore(options));
  if (Status st = create_private_file(options.database_file); !st) return st.error();
  auto db = SqliteConnection::open(options.database_file, true);
  if (!db) return db.error();

  // WAL: readers never block the writer; synchronous=FULL: the WAL is
  // fsynced at every commit, so a committed store survives a crash.
  auto mode = db->prepare("PRAGMA journal_mode=WAL");
  if (!mode) return mode.error();
  auto row = mode->step();
  if (!row || !*row || mode->column_text(0) != "wal") {
    return Error{"cannot switch database " + options.database_file.string() + " to WAL mode"};
  }
  mode->reset();
  for (std::string_view pragma :
       {"PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=67108864"}) {
    if (Status st = db->execute(pragma); !st) return st.error();
  }
  auto schema = db->query_integer("PRAGMA user_version");
  if (!schema) return schema.error();
  if (*schema > kSchemaVersion) {
    return Error{"database " + options.database_file.string() +
                 " was written by a newer vondrel-node (schema " + std::to_string(*schema) + ")"};
  }
  // Only a new or older database is written to: a node whose disk is full
  // still starts and serves reads.
  if (*schema < kSchemaVersion) {
    if (Status st = db->execute("BEGIN IMMEDIATE"); !st) return st.error();
    // Each upgrade brings the schema one version on; a new database is
    // made whole by kCreateSchema alone.
    Status created = *schema == 1 ? db->execute(kUpgradeFrom1) : Status::success();
    if (created && *schema >= 1) created = db->execute(kUpgradeFrom2Before);
    if (created) created = db->execute(kCreateSchema);
    if (created && *schema >= 1) created = db->execute(kUpgradeFrom2After);
    if (created) created = db->execute("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    if (created) created = db->execute("COMMIT");
    if (!created) {
      (void)db->execute("ROLLBACK");
      return created.error();
    }
  }

  auto writer = std::make_unique<Writer>(Writer{std::move(*db)});
  struct Prepared {
    SqliteStatement* target;
    std::string_view sql;
  };
  const Prepared statements[] = {
      {&writer->begin, "BEGIN IMMEDIATE"},
      {&writer->commit, "COMMIT"},
      {&writer->rollback, "ROLLBACK"},
      {&writer->savepoint, "SAVEPOINT one_store"},
      {&writer->release, "RELEASE one_store"},
      {&writer->rollback_to, "ROLLBACK TO one_store"},
      {&writer->select_version,
       "SELECT version, account, bytes FROM records WHERE namespace = ?1 AND record_id = ?2"},
      {&writer->copy_to_history,
       "INSERT OR REPLACE INTO record_history (namespace, record_id, version, account, bytes, "
       "stored_at, parts) "
       "SELECT namespace, record_id, version, account, bytes, stored_at, parts FROM records "
       "WHERE namespace = ?1 AND record_id = ?2"},
      {&writer->upsert_current,
       "INSERT INTO records (namespace, record_id, version, account, bytes, stored_at, parts) "
       "VALUES (?1, ?2, ?3, ?6, ?7, ?5, ?4) "
       "ON CONFLICT (namespace, record_id) DO UPDATE SET "
       "version = excluded.version, account = excluded.account, bytes = excluded.bytes, "
       "stored_at = excluded.stored_at, parts = excluded.parts"},
      // Read before the delete rather than with RETURNING, which makes each
      // delete fill and drop a temporary table of its own.
      {&writer->select_pruned,
       "SELECT account, bytes FROM record_history WHERE namespace = ?1 AND record_id = ?2 AND "
       "version <= ?3"},
      {&writer->prune_history,
       "DELETE FROM record_history WHERE namespace = ?1 AND record_id = ?2 AND version <= ?3"},
      {&writer->select_history_bytes,
       "SELECT version, bytes FROM record_history WHERE namespace = ?1 AND record_id = ?2 AND "
       "version > ?3 "
       "ORDER BY version DESC"},
      {&writer->log_restore,
       "INSERT INTO restore_log (namespace, record_id, version, restored_at) VALUES (?1, ?2, ?3, "
       "?4)"},
      {&writer->prune_restore_log,
       "DELETE FROM restore_log WHERE seq <= (SELECT max(seq) FROM restore_log) - ?1"},
      {&writer->select_history_body,
       "SELECT parts, account FROM record_history WHERE namespace = ?1 AND record_id = ?2 AND "
       "version = ?3"},
      {&writer->select_usage,
       "SELECT current_bytes, history_bytes FROM account_usage WHERE account = ?1"},
      {&writer->add_usage,
       "INSERT INTO account_usage (account, current_bytes, history_bytes) VALUES (?1, ?2, ?3) "
       "ON CONFLICT (account) DO UPDATE SET current_bytes = current_bytes + "
       "excluded.current_bytes, "
       "history_bytes = history_bytes + excluded.history_bytes"},
      {&writer->select_oldest_own,
       "SELECT namespace, record_id, version, bytes FROM record_history WHERE account = ?1 "
       "ORDER BY stored_at, version"},
      {&writer->drop_history_version,
       "DELETE FROM record_history WHERE namespace = ?1 AND record_id = ?2 AND version = ?3"},
  };
  for (const auto& p : statements) {
    auto statement = writer->db.prepare(p.sql);
    if (!statement) return statement.error();
    *p.target = std::move(*statement);
  }
  store->writer_ = std::move(writer);
  store->writes_.start(
      [raw = store.get()](std::vector<WriteRequest>& batch) { return raw->commit_batch(batch); });
  return store;
}

SqliteRecordStore::~SqliteRecordStore() { close(); }

Status SqliteRecordStore::watch_changes(ChangeHandlers handlers) {
  if (restore_watcher_) return Error{"the store is watched already"};
  auto on_change = std::move(handlers.on_change);
  restore_watcher_ =
      std::make_unique<RestoreWatcher>(*this, [on_change](const RestoreEntry& entry) {
        on_change(entry.key, ChangeHandlers::Kind::restore);
      });
  return restore_watcher_->start();
}

Result<std::unique_ptr<OutsideChangeCheck>> SqliteRecordStore::outside_change_check() {
  auto check = SqliteOutsideChanges::open(options_.database_file);
  if (!check) return check.error();
  return std::unique_ptr<OutsideChangeCheck>(std::move(*check));
}

void SqliteRecordStore::close() {
  if (restore_watcher_) restore_watcher_->stop();
  writes_.close();
}

void SqliteRecordStore::set_commit_observer(std::function<void(double, std::size_t)> observer) {
  writes_.set_commit_observer(std::move(observer));
}

std::size_t SqliteRecordStore::queued_writes() const { return writes_.queued(); }

Status SqliteRecordStore::submit_replace(RecordKey key, std::string account, std::string body,
                                         std::optional<std::int64_t> expected_version,
                                         StoreCallback done) {
  return writes_.submit_replace(std::move(key), std::move(account), std::move(body),
                                expected_version, std::move(done));
}

Status SqliteRecordStore::submit_restore(RecordKey key, std::int64_t version, StoreCallback done) {
  return writes_.submit_restore(std::move(key), version, std::move(done));
}

std::vector<Result<WriteOutcome>> SqliteRecordStore::commit_batch(
    std::vector<WriteRequest>& batch) {
  Writer& w = *writer_;
  std::vector<Result<WriteOutcome>> outcomes;
  outcomes.reserve(batch.size());

  // Set when a step of this batch failed for lack of space.
  bool out_of_space = false;
  const auto failed = [&](Status status) {
    if (!status && w.db.last_failure_was_out_of_space()) out_of_space = true;
    return status;
  };

  usage_.begin_batch();
  Status transaction = failed(run(w.begin));
  if (transaction) {
    for (auto& request : batch) {
      if (!w.db.in_transaction()) {
        // SQLite rolled the whole transaction back (a full disk, an I/O
        // error): the rest of the batch must not run in autocommit mode.
        outcomes.push_back(out_of_space ? disk_full_error() : Error{"storage failure"});
        continue;
      }
      // A savepoint per store: one store's failure leaves the others intact.
      Status point = failed(run(w.savepoint));
      if (!point) {
        outcomes.push_back(point.error());
        continue;
      }
      usage_.begin_store();
      auto outcome = apply(request);
      if (!outcome) {
        if (w.db.last_failure_was_out_of_space()) {
          out_of_space = true;
          outcome = disk_full_error();
        }
        (void)run(w.rollback_to);
        usage_.drop_store();
      } else {
        usage_.keep_store();
      }
      (void)run(w.release);
      outcomes.push_back(std::move(outcome));
    }
    transaction = w.db.in_transaction() ? failed(write_usage()) : Status::success();
    if (transaction) transaction = failed(run(w.commit));
    if (!transaction && w.db.in_transaction()) (void)run(w.rollback);
  }
  if (!transaction) {
    const Error failure = out_of_space ? disk_full_error() : Error{"storage failure"};
    if (!out_of_space) {
      log::Line("storage_error")
          .field("error", transaction.error().message)
          .field("stores", batch.size())
          .emit();
    }
    for (auto& outcome : outcomes) {
      if (outcome) outcome = failure;
    }
    while (outcomes.size() < batch.size()) outcomes.push_back(failure);
  }
  note_disk_state(out_of_space,
                  transaction ? std::string_view() : std::string_view(transaction.error().message));
  return outcomes;
}

void SqliteRecordStore::note_disk_state(bool full, std::string_view error) {
  if (full == disk_full_) return;
  disk_full_ = full;
  // Once per change, not once per refused store.
  if (full) {
    log::Line("disk_full")
        .field("error", error)
        .field("database", options_.database_file.string())
        .emit();
  } else {
    log::Line("disk_writable").field("database", options_.database_file.string()).emit();
  }
}

Result<WriteOutcome> SqliteRecordStore::apply(WriteRequest& request) {
  if (request.kind == WriteRequest::Kind::replace)
    return apply_replace(request.key, request.account, request.body, request.expected_version,
                         true);
  return apply_restore(request);
}

Result<WriteOutcome> SqliteRecordStore::apply_restore(const WriteRequest& request) {
  Writer& w = *writer_;
  w.select_version.bind_text(1, request.key.space);
  w.select_version.bind_text(2, request.key.id);
  auto row = w.select_version.step();
  const std::int64_t current = (row && *row) ? w.select_version.column_int64(0) : 0;
  w.select_version.reset();
  if (!row) return row.error();
  if (current == 0) return Error{"no such record"};
  if (request.version == current) return WriteOutcome{current};

  w.select_history_body.bind_text(1, request.key.space);
  w.select_history_body.bind_text(2, request.key.id);
  w.select_history_body.bind_int64(3, request.version);
  auto found = w.select_history_body.step();
  std::optional<std::string> body;
  std::string account;
  if (found && *found) {
    body = std::string(w.select_history_body.column_text(0));
    account = std::string(w.select_history_body.column_text(1));
  }
  w.select_history_body.reset();
  if (!found) return found.error();
  if (!body)
    return Error{"version " + std::to_string(request.version) + " is not kept for this record"};
  // The version comes back as it was: charged to whoever stored it, and
  // an operator's restore is not held to a quota.
  auto restored = apply_replace(request.key, account, *body, std::nullopt, false);
  if (!restored) return restored;

  // Logged in the same transaction: a running node announces it to the
  // record's listeners (see RestoreWatcher).
  w.log_restore.bind_text(1, request.key.space);
  w.log_restore.bind_text(2, request.key.id);
  w.log_restore.bind_int64(3, restored->version);
  w.log_restore.bind_int64(4, unix_millis_now());
  if (Status st = run(w.log_restore); !st) return st.error();
  w.prune_restore_log.bind_int64(1, kRestoreLogRows);
  if (Status st = run(w.prune_restore_log); !st) return st.error();
  return restored;
}

Result<WriteOutcome> SqliteRecordStore::apply_replace(const RecordKey& key,
                                                      std::string_view account,
                                                      std::string_view body,
                                                      std::optional<std::int64_t> expected_version,
                                                      bool checked) {
  Writer& w = *writer_;
  w.select_version.bind_text_unowned(1, key.space);
  w.select_version.bind_text_unowned(2, key.id);
  auto row = w.select_version.step();
  std::int64_t previous = 0;
  std::string previous_account;
  std::int64_t previous_bytes = 0;
  if (row && *row) {
    previous = w.select_version.column_int64(0);
    previous_account = std::string(w.select_version.column_text(1));
    previous_bytes = w.select_version.column_int64(2);
  }
  w.select_version.reset();
  if (!row) return row.error();
  // Read inside the writer's transaction (BEGIN IMMEDIATE holds the
  // database's write lock), after the batch's earlier stores: nothing can
  // change the record between this check and the write below.
  if (expected_version && *expected_version != previous) return WriteOutcome{previous, false};

  // The quota is looked at again after the store only when it could be
  // passed (account_usage.hpp); the store's savepoint undoes a refusal.
  const std::string charged(account);
  std::optional<std::int64_t> used_before;
  if (checked && options_.account_quota > 0) {
    auto before = usage_of(charged);
    if (!before) return before.error();
    if (quota_needs_check(options_.account_quota, before->total(), body.size()))
      used_before = before->total();
  }

  if (previous > 0) {
    if (options_.history_versions > 0) {
      w.copy_to_history.bind_text_unowned(1, key.space);
      w.copy_to_history.bind_text_unowned(2, key.id);
      if (Status st = run(w.copy_to_history); !st) return st.error();
      usage_.charge(previous_account, -previous_bytes, previous_bytes);
    } else {
      usage_.charge(previous_account, -previous_bytes, 0);
    }
  }
  const std::int64_t version = previous + 1;
  const auto bytes = static_cast<std::int64_t>(body.size());
  w.upsert_current.bind_text_unowned(1, key.space);
  w.upsert_current.bind_text_unowned(2, key.id);
  w.upsert_current.bind_int64(3, version);
  w.upsert_current.bind_text_unowned(4, body);
  w.upsert_current.bind_int64(5, unix_millis_now());
  w.upsert_current.bind_text_unowned(6, account);
  w.upsert_current.bind_int64(7, bytes);
  if (Status st = run(w.upsert_current); !st) return st.error();
  usage_.charge(account, bytes, 0);
  if (previous > 0) {
    // Keep the newest `history_versions` earlier versions: previous and below.
    auto drop_through = history_to_drop(key, previous);
    if (!drop_through) return drop_through.error();
    w.select_pruned.bind_text_unowned(1, key.space);
    w.select_pruned.bind_text_unowned(2, key.id);
    w.select_pruned.bind_int64(3, *drop_through);
    Status listed = each_row(w.select_pruned, [&] {
      usage_.charge(w.select_pruned.column_text(0), 0, -w.select_pruned.column_int64(1));
      return true;
    });
    if (!listed) return listed.error();
    w.prune_history.bind_text_unowned(1, key.space);
    w.prune_history.bind_text_unowned(2, key.id);
    w.prune_history.bind_int64(3, *drop_through);
    if (Status st = run(w.prune_history); !st) return st.error();
  }
  if (used_before) {
    const QuotaVerdict verdict =
        judge_quota(options_.account_quota, *used_before, usage_.usage(charged));
    if (verdict.kind == QuotaVerdict::Kind::refuse) return over_quota_error(options_.account_quota);
    if (verdict.kind == QuotaVerdict::Kind::trim) {
      if (Status st = drop_oldest_history(account, verdict.excess); !st) return st.error();
    }
  }
  return WriteOutcome{version};
}

Result<AccountUsage> SqliteRecordStore::usage_of(const std::string& account) {
  if (!usage_.knows(account)) {
    SqliteStatement& select = writer_->select_usage;
    select.bind_text_unowned(1, account);
    auto row = select.step();
    AccountUsage stored;
    if (row && *row) stored = AccountUsage{select.column_int64(0), select.column_int64(1)};
    select.reset();
    if (!row) return row.error();
    usage_.know(account, stored);
  }
  return usage_.usage(account);
}

Status SqliteRecordStore::drop_oldest_history(std::string_view account, std::int64_t bytes) {
  Writer& w = *writer_;
  // Picked first, dropped after: the walk does not run over rows it deletes.
  struct Picked {
    RecordKey key;
    std::int64_t version;
    std::int64_t bytes;
  };
  std::vector<Picked> oldest;
  std::int64_t picked = 0;
  w.select_oldest_own.bind_text_unowned(1, account);
  Status walked = each_row(w.select_oldest_own, [&] {
    oldest.push_back(Picked{RecordKey{std::string(w.select_oldest_own.column_text(0)),
                                      std::string(w.select_oldest_own.column_text(1))},
                            w.select_oldest_own.column_int64(2),
                            w.select_oldest_own.column_int64(3)});
    picked += oldest.back().bytes;
    return picked < bytes;
  });
  if (!walked) return walked;
  for (const auto& p : oldest) {
    w.drop_history_version.bind_text_unowned(1, p.key.space);
    w.drop_history_version.bind_text_unowned(2, p.key.id);
    w.drop_history_version.bind_int64(3, p.version);
    if (Status st = run(w.drop_history_version); !st) return st;
    usage_.charge(account, 0, -p.bytes);
  }
  return Status::success();
}

Status SqliteRecordStore::write_usage() {
  SqliteStatement& add = writer_->add_usage;
  for (const auto& [account, change] : usage_.changes()) {
    add.bind_text_unowned(1, account);
    add.bind_int64(2, change.current_bytes);
    add.bind_int64(3, change.history_bytes);
    if (Status st = run(add); !st) return st;
  }
  return Status::success();
}

Result<std::int64_t> SqliteRecordStore::history_to_drop(const RecordKey& key,
                                                        std::int64_t previous) {
  // The newest `history_versions` earlier versions are `previous` and below.
  std::int64_t drop_through = previous - static_cast<std::int64_t>(options_.history_versions);
  // Of those, keep the newest whose bytes add up to at most history_bytes.
  Writer& w = *writer_;
  w.select_history_bytes.bind_text_unowned(1, key.space);
  w.select_history_bytes.bind_text_unowned(2, key.id);
  w.select_history_bytes.bind_int64(3, drop_through);
  std::uint64_t kept = 0;
  Status walked = each_row(w.select_history_bytes, [&] {
    kept += static_cast<std::uint64_t>(w.select_history_bytes.column_int64(1));
    if (kept <= options_.history_bytes) return true;
    drop_through = w.select_history_bytes.column_int64(0);
    return false;
  });
  if (!walked) return walked.error();
  return drop_through;
}

Result<std::unique_ptr<SqliteRecordStore::Reader>> SqliteRecordStore::open_reader() {
  auto db = SqliteConnection::open(options_.database_file, false);
  if (!db) return db.error();
  if (Status st = db->execute("PRAGMA query_only=1"); !st) return st.error();
  auto reader = std::make_unique<Reader>(Reader{std::move(*db)});
  auto current = reader->db.prepare(
      "SELECT version, parts FROM records WHERE namespace = ?1 AND record_id = ?2");
  if (!current) return current.error();
  reader->select_current = std::move(*current);
  // The version is found on the indexes alone; only that version's row is
  // read whole. Versions are unique across both tables (every earlier
  // version is older than the current one), so at most one row comes back.
  auto older = reader->db.prepare(
      "WITH wanted(v) AS (SELECT max(v) FROM ("
      "  SELECT version AS v FROM records WHERE namespace = ?1 AND record_id = ?2 AND version < ?3"
      "  UNION ALL "
      "  SELECT max(version) FROM record_history "
      "  WHERE namespace = ?1 AND record_id = ?2 AND version < ?3) AS older) "
      "SELECT version, parts FROM records "
      "WHERE namespace = ?1 AND record_id = ?2 AND version = (SELECT v FROM wanted) "
      "UNION ALL "
      "SELECT version, parts FROM record_history "
      "WHERE namespace = ?1 AND record_id = ?2 AND version = (SELECT v FROM wanted)");
  if (!older) return older.error();
  reader->select_before = std::move(*older);
  auto versions = reader->db.prepare(
      "SELECT version, stored_at, length(CAST(parts AS BLOB)), 1 FROM records "
      "WHERE namespace = ?1 AND record_id = ?2 "
      "UNION ALL "
      "SELECT version, stored_at, length(CAST(parts AS BLOB)), 0 FROM record_history "
      "WHERE namespace = ?1 AND record_id = ?2 "
      "ORDER BY 1 DESC");
  if (!versions) return versions.error();
  reader->select_versions = std::move(*versions);
  auto restores = reader->db.prepare(
      "SELECT seq, namespace, record_id FROM restore_log WHERE seq > ?1 ORDER BY seq");
  if (!restores) return restores.error();
  reader->select_restores = std::move(*restores);
  auto usage = reader->db.prepare(
      "SELECT current_bytes, history_bytes FROM account_usage WHERE account = ?1");
  if (!usage) return usage.error();
  reader->select_usage = std::move(*usage);
  return reader;
}

Result<SqliteRecordStore::ReaderLease> SqliteRecordStore::lease_reader() {
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return ReaderLease(this, std::move(reader));
    }
  }
  auto reader = open_reader();
  if (!reader) return reader.error();
  return ReaderLease(this, std::move(*reader));
}

namespace {

// The one row (version, parts) a bound statement finds, or none; resets the
// statement, which ends its read transaction.
Result<std::optional<StoredRecord>> step_stored_record(SqliteStatement& select) {
  auto row = select.step();
  std::optional<StoredRecord> record;
  if (row && *row)
    record = StoredRecord{select.column_int64(0), std::string(select.column_text(1))};
  select.reset();
  if (!row) return row.error();
  return record;
}

}  // namespace

Result<std::optional<StoredRecord>> SqliteRecordStore::read_current(const RecordKey& key) {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  SqliteStatement& select = (*lease)->select_current;
  select.bind_text_unowned(1, key.space);
  select.bind_text_unowned(2, key.id);
  return step_stored_record(select);
}

Result<std::optional<StoredRecord>> SqliteRecordStore::read_before(const RecordKey& key,
                                                                   std::int64_t before) {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  SqliteStatement& select = (*lease)->select_before;
  select.bind_text_unowned(1, key.space);
  select.bind_text_unowned(2, key.id);
  select.bind_int64(3, before);
  return step_stored_record(select);
}

Result<std::vector<RecordVersion>> SqliteRecordStore::list_versions(const RecordKey& key) {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  SqliteStatement& select = (*lease)->select_versions;
  select.bind_text_unowned(1, key.space);
  select.bind_text_unowned(2, key.id);
  std::vector<RecordVersion> versions;
  Status listed = each_row(select, [&] {
    versions.push_back(RecordVersion{select.column_int64(0), select.column_int64(1),
                                     select.column_int64(2), select.column_int64(3) != 0});
    return true;
  });
  if (!listed) return listed.error();
  return versions;
}

Result<AccountUsage> SqliteRecordStore::account_usage(const std::string& account) {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  SqliteStatement& select = (*lease)->select_usage;
  select.bind_text_unowned(1, account);
  auto row = select.step();
  AccountUsage usage;
  if (row && *row) usage = AccountUsage{select.column_int64(0), select.column_int64(1)};
  select.reset();
  if (!row) return row.error();
  return usage;
}

Result<std::vector<RestoreEntry>> SqliteRecordStore::restores_after(std::int64_t seq) {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  SqliteStatement& select = (*lease)->select_restores;
  select.bind_int64(1, seq);
  std::vector<RestoreEntry> entries;
  Status listed = each_row(select, [&] {
    entries.push_back(RestoreEntry{
        select.column_int64(0),
        RecordKey{std::string(select.column_text(1)), std::string(select.column_text(2))}});
    return true;
  });
  if (!listed) return listed.error();
  return entries;
}

Result<std::int64_t> SqliteRecordStore::latest_restore() {
  auto lease = lease_reader();
  if (!lease) return lease.error();
  return (*lease)->db.query_integer("SELECT coalesce(max(seq), 0) FROM restore_log");
}

}  // namespace vondrel
