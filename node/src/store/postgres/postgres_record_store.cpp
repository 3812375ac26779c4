#include "store/postgres/postgres_record_store.hpp"

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <future>
#include <random>
#include <thread>

#include "base/log.hpp"

namespace vondrel {
namespace {

constexpr std::int64_t kSchemaVersion = 2;
constexpr std::int64_t kRestoreLogRows = 1000;
// Any constant: the advisory lock that serialises schema changes.
constexpr const char* kSchemaLockKey = "7385129464104235521";
constexpr std::chrono::milliseconds kRetryInterval{500};
constexpr std::chrono::milliseconds kWatchRetryMax{2000};
constexpr const char* kChannel = "vondrel_records";
// Runs of a batch that the server ended for a deadlock or a serialization
// failure, before its stores fail. Each rerun waits a random pause of up to
// kConflictPause times its number first, so that two processes whose
// batches lock the same records in opposite orders do not meet again.
constexpr int kConflictAttempts = 8;
constexpr std::chrono::milliseconds kConflictPause{20};

constexpr const char* kCreateSchema = R"sql(
CREATE TABLE records (
  namespace TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version   BIGINT NOT NULL,
  parts     TEXT NOT NULL,
  stored_at BIGINT NOT NULL,
  PRIMARY KEY (namespace, record_id)
);
CREATE TABLE record_history (
  namespace TEXT NOT NULL,
  record_id TEXT NOT NULL,
  version   BIGINT NOT NULL,
  bytes     BIGINT NOT NULL,
  stored_at BIGINT NOT NULL,
  parts     TEXT NOT NULL,
  PRIMARY KEY (namespace, record_id, version)
);
CREATE TABLE restore_log (
  seq         BIGSERIAL PRIMARY KEY,
  namespace   TEXT NOT NULL,
  record_id   TEXT NOT NULL,
  version     BIGINT NOT NULL,
  restored_at BIGINT NOT NULL
);
)sql";

// Schema 1 kept neither who stored a version nor the current version's
// size. A keychain's versions were stored by the account that owns it; who
// stored a shared record's versions is not known: they are charged to no
// account (''). account_usage starts as the sums of what is there; from
// then on the writers add each batch's changes.
constexpr const char* kUpgradeFrom1 = R"sql(
ALTER TABLE records ADD COLUMN account TEXT NOT NULL DEFAULT '',
                    ADD COLUMN bytes BIGINT NOT NULL DEFAULT 0;
UPDATE records SET account = namespace, bytes = octet_length(parts);
ALTER TABLE record_history ADD COLUMN account TEXT NOT NULL DEFAULT '';
UPDATE record_history SET account = namespace WHERE namespace <> '';
CREATE INDEX record_history_by_account ON record_history (account, stored_at, version);
CREATE TABLE account_usage (
  account       TEXT PRIMARY KEY,
  current_bytes BIGINT NOT NULL DEFAULT 0,
  history_bytes BIGINT NOT NULL DEFAULT 0
);
INSERT INTO account_usage (account, current_bytes, history_bytes)
  SELECT account, sum(current_bytes), sum(history_bytes) FROM (
    SELECT account, bytes AS current_bytes, 0 AS history_bytes FROM records
    UNION ALL
    SELECT account, 0, bytes FROM record_history) versions
  GROUP BY account;
)sql";

// A deadlock, or a serialization failure: running the transaction again
// may well succeed.
bool is_conflict(const std::string& sqlstate) { return sqlstate == "40P01" || sqlstate == "40001"; }

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t steady_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The notification's payload: the kind ('s' store, 'r' restore), the
// namespace (an account name, which holds no '/', or empty), '/', the id.
std::string change_payload(char kind, const RecordKey& key) {
  std::string payload;
  payload.reserve(2 + key.space.size() + key.id.size());
  payload += kind;
  payload += key.space;
  payload += '/';
  payload += key.id;
  return payload;
}

std::optional<std::pair<RecordKey, ChangeHandlers::Kind>> parse_payload(std::string_view payload) {
  if (payload.size() < 2 || (payload[0] != 's' && payload[0] != 'r')) return std::nullopt;
  const auto slash = payload.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  RecordKey key{std::string(payload.substr(1, slash - 1)), std::string(payload.substr(slash + 1))};
  return std::make_pair(std::move(key), payload[0] == 'r' ? ChangeHandlers::Kind::restore
                                                          : ChangeHandlers::Kind::store);
}

}  // namespace

PostgresRecordStore::PostgresRecordStore(Options options)
    : options_(std::move(options)), writes_(options_.max_queued_writes, options_.max_batch) {}

Result<std::unique_ptr<PostgresRecordStore>> PostgresRecordStore::open(const Options& options,
                                                                       bool connect_now) {
  std::unique_ptr<PostgresRecordStore> store(new PostgresRecordStore(options));
  auto db = store->connect();
  if (db) {
    store->writer_pid_ = db->server_pid();
    store->writer_db_.emplace(std::move(*db));
  } else if (connect_now || !db.error().is(ErrorKind::unavailable)) {
    // A schema this node cannot use is no outage: it is not going to pass.
    return db.error();
  }
  store->writes_.start(
      [raw = store.get()](std::vector<WriteRequest>& batch) { return raw->commit_batch(batch); });
  return store;
}

PostgresRecordStore::~PostgresRecordStore() { close(); }

void PostgresRecordStore::close() {
  if (watch_wake_pipe_[1] >= 0) {
    watch_stopping_ = true;
    const char byte = 0;
    (void)!::write(watch_wake_pipe_[1], &byte, 1);
  }
  if (watch_thread_.joinable()) watch_thread_.join();
  writes_.close();
  for (int& fd : watch_wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// ---- connections and availability ----

Result<PgConnection> PostgresRecordStore::connect() {
  last_try_ms_ = steady_millis_now();
  auto db = PgConnection::connect(options_.conninfo);
  if (!db) {
    note_unavailable(db.error().message);
    return store_unavailable_error();
  }
  if (Status st = ensure_schema(*db); !st) {
    if (db->last_failure_was_unavailable()) {
      note_unavailable(st.error().message);
      return store_unavailable_error();
    }
    return st.error();
  }
  note_available();
  return db;
}

Status PostgresRecordStore::ensure_schema(PgConnection& db) {
  if (schema_ready_) return Status::success();
  std::lock_guard lock(schema_mutex_);
  if (schema_ready_) return Status::success();
  if (Status st = db.execute("BEGIN"); !st) return st;
  const std::string lock_key = kSchemaLockKey;
  Status done = db.run("SELECT pg_advisory_xact_lock($1::bigint)", {&lock_key}).ok()
                    ? Status::success()
                    : Status(Error{"cannot lock the database schema"});
  if (done)
    done = db.execute("CREATE TABLE IF NOT EXISTS vondrel_schema (version BIGINT NOT NULL)");
  std::int64_t version = 0;
  if (done) {
    auto rows = db.run("SELECT coalesce(max(version), 0) FROM vondrel_schema");
    if (rows) {
      version = rows->integer(0, 0);
    } else {
      done = rows.error();
    }
  }
  if (done && version > kSchemaVersion) {
    done = Error{"the database was written by a newer vondrel-node (schema " +
                 std::to_string(version) + ")"};
  }
  if (done && version < kSchemaVersion) {
    // A new database gets version 1's schema, then every upgrade from there.
    if (version == 0) done = db.execute(kCreateSchema);
    if (done) done = db.execute(kUpgradeFrom1);
    const std::string now = std::to_string(kSchemaVersion);
    if (done) done = db.execute("DELETE FROM vondrel_schema");
    if (done && !db.run("INSERT INTO vondrel_schema (version) VALUES ($1::bigint)", {&now})) {
      done = Error{"cannot record the schema version"};
    }
  }
  if (done) done = db.execute("COMMIT");
  if (!done) {
    (void)db.execute("ROLLBACK");
    return done;
  }
  schema_ready_ = true;
  return Status::success();
}

Error PostgresRecordStore::classify(const PgConnection& db, const Error& error) {
  if (db.last_failure_was_unavailable()) {
    note_unavailable(error.message);
    return store_unavailable_error();
  }
  if (db.last_sqlstate() == "53100") return disk_full_error();
  return error;
}

void PostgresRecordStore::note_unavailable(std::string_view why) {
  std::lock_guard lock(outage_mutex_);
  available_ = false;
  if (outage_logged_) return;
  outage_logged_ = true;
  log::Line("database_unavailable").field("error", why).emit();
}

void PostgresRecordStore::note_available() {
  std::lock_guard lock(outage_mutex_);
  available_ = true;
  if (!outage_logged_) return;
  outage_logged_ = false;
  log::Line("database_available").emit();
}

bool PostgresRecordStore::may_try() {
  if (available_) return true;
  std::int64_t last = last_try_ms_.load();
  const std::int64_t now = steady_millis_now();
  if (now - last < kRetryInterval.count()) return false;
  // One caller gets to try; the others fail at once.
  return last_try_ms_.compare_exchange_strong(last, now);
}

// ---- reads ----

template <class T, class Read>
Result<T> PostgresRecordStore::with_reader(Read read) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!may_try()) return store_unavailable_error();
    std::optional<PgConnection> db;
    bool pooled = false;
    {
      std::lock_guard lock(readers_mutex_);
      if (!idle_readers_.empty()) {
        db.emplace(std::move(idle_readers_.back()));
        idle_readers_.pop_back();
        pooled = true;
      }
    }
    if (!db) {
      auto fresh = connect();
      if (!fresh) return fresh.error();
      db.emplace(std::move(*fresh));
    }
    Result<T> outcome = read(*db);
    const bool broken = db->broken();
    // A pooled connection may have been cut while idle (a restarted
    // server): try once more on a new one before calling it an outage.
    if (!outcome && pooled && broken) continue;
    Error failure = outcome ? Error{} : classify(*db, outcome.error());
    if (!broken) {
      std::lock_guard lock(readers_mutex_);
      idle_readers_.push_back(std::move(*db));
    }
    if (!outcome) return failure;
    note_available();
    return outcome;
  }
  return store_unavailable_error();
}

Result<std::optional<StoredRecord>> PostgresRecordStore::read_current(const RecordKey& key) {
  return with_reader<std::optional<StoredRecord>>(
      [&key](PgConnection& db) -> Result<std::optional<StoredRecord>> {
        auto rows =
            db.run("SELECT version, parts FROM records WHERE namespace = $1 AND record_id = $2",
                   {&key.space, &key.id});
        if (!rows) return rows.error();
        if (rows->count() == 0) return std::optional<StoredRecord>();
        return std::optional<StoredRecord>(
            StoredRecord{rows->integer(0, 0), std::string(rows->text(0, 1))});
      });
}

Result<std::optional<StoredRecord>> PostgresRecordStore::read_before(const RecordKey& key,
                                                                     std::int64_t before) {
  const std::string below = std::to_string(before);
  return with_reader<std::optional<StoredRecord>>(
      [&key, &below](PgConnection& db) -> Result<std::optional<StoredRecord>> {
        // One statement: one snapshot of both tables. The version is found
        // on the keys alone and only its row's parts are read; versions are
        // unique across both tables (every earlier version is older than
        // the current one), so at most one row comes back.
        auto rows = db.run(
            "WITH wanted(v) AS (SELECT max(v) FROM ("
            "  SELECT version AS v FROM records "
            "  WHERE namespace = $1 AND record_id = $2 AND version < $3::bigint"
            "  UNION ALL "
            "  SELECT max(version) FROM record_history "
            "  WHERE namespace = $1 AND record_id = $2 AND version < $3::bigint) AS older) "
            "SELECT version, parts FROM records "
            "WHERE namespace = $1 AND record_id = $2 AND version = (SELECT v FROM wanted) "
            "UNION ALL "
            "SELECT version, parts FROM record_history "
            "WHERE namespace = $1 AND record_id = $2 AND version = (SELECT v FROM wanted)",
            {&key.space, &key.id, &below});
        if (!rows) return rows.error();
        if (rows->count() == 0) return std::optional<StoredRecord>();
        return std::optional<StoredRecord>(
            StoredRecord{rows->integer(0, 0), std::string(rows->text(0, 1))});
      });
}

Result<std::vector<RecordVersion>> PostgresRecordStore::list_versions(const RecordKey& key) {
  return with_reader<std::vector<RecordVersion>>(
      [&key](PgConnection& db) -> Result<std::vector<RecordVersion>> {
        // One statement: one snapshot of both tables.
        auto rows = db.run(
            "SELECT version, stored_at, octet_length(parts), 1 FROM records "
            "WHERE namespace = $1 AND record_id = $2 "
            "UNION ALL "
            "SELECT version, stored_at, bytes, 0 FROM record_history "
            "WHERE namespace = $1 AND record_id = $2 "
            "ORDER BY 1 DESC",
            {&key.space, &key.id});
        if (!rows) return rows.error();
        std::vector<RecordVersion> versions;
        for (int i = 0; i < rows->count(); ++i) {
          versions.push_back(RecordVersion{rows->integer(i, 0), rows->integer(i, 1),
                                           rows->integer(i, 2), rows->integer(i, 3) != 0});
        }
        return versions;
      });
}

Result<AccountUsage> PostgresRecordStore::account_usage(const std::string& account) {
  return with_reader<AccountUsage>([&account](PgConnection& db) -> Result<AccountUsage> {
    auto rows = db.run("SELECT current_bytes, history_bytes FROM account_usage WHERE account = $1",
                       {&account});
    if (!rows) return rows.error();
    if (rows->count() == 0) return AccountUsage{};
    return AccountUsage{rows->integer(0, 0), rows->integer(0, 1)};
  });
}

// ---- writes ----

void PostgresRecordStore::set_commit_observer(std::function<void(double, std::size_t)> observer) {
  writes_.set_commit_observer(std::move(observer));
}

std::size_t PostgresRecordStore::queued_writes() const { return writes_.queued(); }

Status PostgresRecordStore::submit_replace(RecordKey key, std::string account, std::string body,
                                           std::optional<std::int64_t> expected_version,
                                           StoreCallback done) {
  return writes_.submit_replace(std::move(key), std::move(account), std::move(body),
                                expected_version, std::move(done));
}

Status PostgresRecordStore::submit_restore(RecordKey key, std::int64_t version,
                                           StoreCallback done) {
  return writes_.submit_restore(std::move(key), version, std::move(done));
}

std::vector<Result<WriteOutcome>> PostgresRecordStore::commit_batch(
    std::vector<WriteRequest>& batch) {
  std::vector<Result<WriteOutcome>> outcomes;
  outcomes.reserve(batch.size());
  Status committed;
  for (int attempt = 1;; ++attempt) {
    outcomes.clear();
    if (Status began = begin_transaction(); !began) {
      committed = began;
      for (std::size_t i = 0; i < batch.size(); ++i) outcomes.push_back(began.error());
      break;
    }
    bool conflict = false;
    committed = apply_batch(*writer_db_, batch, outcomes, conflict);
    // Two processes' batches that lock the same records in another order:
    // the server ends one of them; it runs again, whole.
    if (conflict && attempt < kConflictAttempts) {
      thread_local std::minstd_rand jitter{std::random_device{}()};
      const auto most = kConflictPause.count() * attempt;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<long>(1, most)(jitter)));
      continue;
    }
    if (!committed && !committed.error().is(ErrorKind::unavailable) &&
        !committed.error().is(ErrorKind::no_space)) {
      log::Line("storage_error")
          .field("error", writer_db_ ? writer_db_->last_error() : committed.error().message)
          .field("stores", batch.size())
          .emit();
    }
    break;
  }
  if (committed) note_available();
  if (writer_db_ && writer_db_->broken()) {
    writer_db_.reset();
    writer_pid_ = 0;
  }
  const bool full = !committed && std::any_of(outcomes.begin(), outcomes.end(), [](auto& o) {
    return !o && o.error().is(ErrorKind::no_space);
  });
  if (full != disk_full_) {
    disk_full_ = full;
    log::Line(full ? "disk_full" : "disk_writable").field("database", "postgresql").emit();
  }
  return outcomes;
}

Status PostgresRecordStore::begin_transaction() {
  // On the writer's connection; on a new one when the old one turns out to
  // be gone (nothing of the batch has been sent yet).
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !writer_db_;
    if (fresh) {
      if (!may_try()) return store_unavailable_error();
      auto db = connect();
      if (!db) return db.error();
      writer_pid_ = db->server_pid();
      writer_db_.emplace(std::move(*db));
    }
    // Named, whatever the server's default: apply_replace relies on each
    // statement seeing what committed before it.
    Status began = writer_db_->execute("BEGIN ISOLATION LEVEL READ COMMITTED");
    if (began) return began;
    if (!writer_db_->broken()) return classify(*writer_db_, began.error());
    writer_db_.reset();
    writer_pid_ = 0;
    if (fresh) {
      note_unavailable(began.error().message);
      return store_unavailable_error();
    }
  }
  return store_unavailable_error();
}

Status PostgresRecordStore::apply_batch(PgConnection& db, std::vector<WriteRequest>& batch,
                                        std::vector<Result<WriteOutcome>>& outcomes,
                                        bool& conflict) {
  // A savepoint per store when there are several: one store's failure
  // leaves the others intact.
  const bool savepoints = batch.size() > 1;
  bool aborted = false;  // the transaction itself failed
  Error abort_error;
  usage_.begin_batch();
  for (auto& request : batch) {
    if (aborted) {
      outcomes.push_back(abort_error);
      continue;
    }
    if (savepoints) {
      if (Status st = db.execute("SAVEPOINT one_store"); !st) {
        aborted = true;
        abort_error = classify(db, st.error());
        outcomes.push_back(abort_error);
        continue;
      }
    }
    usage_.begin_store();
    auto outcome = apply(db, request);
    if (outcome) {
      usage_.keep_store();
    } else {
      usage_.drop_store();
    }
    if (!outcome) {
      // A statement that failed on the server (or a lost connection), or
      // a refusal of the store's own (a version not kept) made before it
      // changed anything.
      const bool statement_failed = db.broken() || !db.last_sqlstate().empty();
      conflict = is_conflict(db.last_sqlstate());
      outcome = classify(db, outcome.error());
      if (statement_failed &&
          (conflict || !savepoints || db.broken() || !db.execute("ROLLBACK TO one_store"))) {
        aborted = true;
        abort_error = outcome.error();
      }
    }
    if (savepoints && !aborted) (void)db.execute("RELEASE one_store");
    outcomes.push_back(std::move(outcome));
  }

  if (!aborted) {
    if (Status written = write_usage(db); !written) {
      aborted = true;
      conflict = is_conflict(db.last_sqlstate());
      abort_error = classify(db, written.error());
    }
  }
  Status committed = aborted ? Status(abort_error) : db.execute("COMMIT");
  if (committed) return committed;
  if (!aborted) conflict = is_conflict(db.last_sqlstate());
  const Error failure = aborted ? abort_error : classify(db, committed.error());
  if (!db.broken()) (void)db.execute("ROLLBACK");
  for (auto& outcome : outcomes) {
    if (outcome) outcome = failure;
  }
  return failure;
}

Result<WriteOutcome> PostgresRecordStore::apply(PgConnection& db, const WriteRequest& request) {
  if (request.kind == WriteRequest::Kind::replace)
    return apply_replace(db, request.key, request.account, request.body, request.expected_version,
                         's');
  return apply_restore(db, request);
}

Result<WriteOutcome> PostgresRecordStore::apply_replace(
    PgConnection& db, const RecordKey& key, const std::string& account, const std::string& body,
    std::optional<std::int64_t> expected_version, char kind) {
  if (kind != 's' || options_.account_quota == 0)
    return apply_replace_unchecked(db, key, account, body, expected_version, kind);
  auto before = usage_of(db, account);
  if (!before) return before.error();
  const std::int64_t used_before = before->total();
  if (!quota_needs_check(options_.account_quota, used_before, body.size()))
    return apply_replace_unchecked(db, key, account, body, expected_version, kind);

  if (Status st = db.execute("SAVEPOINT quota_check"); !st) return st.error();
  auto stored = apply_replace_unchecked(db, key, account, body, expected_version, kind);
  // A failed statement: the batch's savepoint or rollback undoes it.
  if (!stored || !stored->applied) return stored;
  const QuotaVerdict verdict =
      judge_quota(options_.account_quota, used_before, usage_.usage(account));
  if (verdict.kind == QuotaVerdict::Kind::refuse) {
    if (Status st = db.execute("ROLLBACK TO SAVEPOINT quota_check"); !st) return st.error();
    if (Status st = db.execute("RELEASE SAVEPOINT quota_check"); !st) return st.error();
    return over_quota_error(options_.account_quota);
  }
  if (verdict.kind == QuotaVerdict::Kind::trim) {
    // The account's oldest earlier versions, up to and including the one
    // that brings the bytes dropped to `excess`.
    const std::string excess = std::to_string(verdict.excess);
    auto dropped = db.run(
        "DELETE FROM record_history h USING ("
        "  SELECT namespace, record_id, version FROM ("
        "    SELECT namespace, record_id, version, sum(bytes) OVER (ORDER BY stored_at, version, "
        "      namespace, record_id ROWS UNBOUNDED PRECEDING) - bytes AS earlier "
        "    FROM record_history WHERE account = $1) oldest "
        "  WHERE earlier < $2::bigint) d "
        "WHERE h.namespace = d.namespace AND h.record_id = d.record_id AND h.version = d.version "
        "RETURNING h.bytes",
        {&account, &excess});
    if (!dropped) return dropped.error();
    for (int i = 0; i < dropped->count(); ++i) usage_.charge(account, 0, -dropped->integer(i, 0));
  }
  if (Status st = db.execute("RELEASE SAVEPOINT quota_check"); !st) return st.error();
  return stored;
}

Result<AccountUsage> PostgresRecordStore::usage_of(PgConnection& db, const std::string& account) {
  if (!usage_.knows(account)) {
    auto rows = db.run("SELECT current_bytes, history_bytes FROM account_usage WHERE account = $1",
                       {&account});
    if (!rows) return rows.error();
    usage_.know(account, rows->count() == 0
                             ? AccountUsage{}
                             : AccountUsage{rows->integer(0, 0), rows->integer(0, 1)});
  }
  return usage_.usage(account);
}

Status PostgresRecordStore::write_usage(PgConnection& db) {
  for (const auto& [account, change] : usage_.changes()) {
    const std::string current = std::to_string(change.current_bytes);
    const std::string history = std::to_string(change.history_bytes);
    auto added = db.run(
        "INSERT INTO account_usage (account, current_bytes, history_bytes) "
        "VALUES ($1, $2::bigint, $3::bigint) ON CONFLICT (account) DO UPDATE SET "
        "current_bytes = account_usage.current_bytes + excluded.current_bytes, "
        "history_bytes = account_usage.history_bytes + excluded.history_bytes",
        {&account, &current, &history});
    if (!added) return added.error();
  }
  return Status::success();
}

Result<WriteOutcome> PostgresRecordStore::apply_replace_unchecked(
    PgConnection& db, const RecordKey& key, const std::string& account, const std::string& body,
    std::optional<std::int64_t> expected_version, char kind) {
  const std::string now = std::to_string(unix_millis_now());
  const std::string bytes_text = std::to_string(body.size());
  const auto bytes = static_cast<std::int64_t>(body.size());
  // A new record: version 1. When another transaction is inserting the
  // same record, this waits for it and then finds the row. A store that
  // expects an existing record never creates one.
  if (!expected_version || *expected_version == 0) {
    auto inserted = db.run(
        "INSERT INTO records (namespace, record_id, version, parts, stored_at, account, bytes) "
        "VALUES ($1, $2, 1, $3, $4::bigint, $5, $6::bigint) "
        "ON CONFLICT (namespace, record_id) DO NOTHING RETURNING version",
        {&key.space, &key.id, &body, &now, &account, &bytes_text});
    if (!inserted) return inserted.error();
    if (inserted->count() == 1) {
      usage_.charge(account, bytes, 0);
      if (Status st = announce(db, key, kind); !st) return st.error();
      return WriteOutcome{1};
    }
  }
  // The row lock orders this store after any other one of the record; the
  // version read under it is the newest committed one (each statement of a
  // READ COMMITTED transaction sees what committed before it, and a locked
  // row is read again once its locker is done), or the one this batch wrote.
  auto current = db.run(
      "SELECT version, account, bytes FROM records WHERE namespace = $1 AND record_id = $2 "
      "FOR UPDATE",
      {&key.space, &key.id});
  if (!current) return current.error();
  if (current->count() != 1) {
    if (expected_version) return WriteOutcome{0, false};  // expected one; there is none
    return Error{"the record vanished while it was stored"};
  }
  const std::int64_t previous = current->integer(0, 0);
  const std::string previous_account(current->text(0, 1));
  const std::int64_t previous_bytes = current->integer(0, 2);
  current = PgRows();
  if (expected_version && *expected_version != previous) return WriteOutcome{previous, false};
  if (options_.history_versions > 0) {
    auto copied = db.run(
        "INSERT INTO record_history (namespace, record_id, version, bytes, stored_at, parts, "
        "account) "
        "SELECT namespace, record_id, version, bytes, stored_at, parts, account FROM records "
        "WHERE namespace = $1 AND record_id = $2 "
        "ON CONFLICT (namespace, record_id, version) DO UPDATE SET bytes = excluded.bytes, "
        "stored_at = excluded.stored_at, parts = excluded.parts, account = excluded.account",
        {&key.space, &key.id});
    if (!copied) return copied.error();
    usage_.charge(previous_account, -previous_bytes, previous_bytes);
  } else {
    usage_.charge(previous_account, -previous_bytes, 0);
  }
  const std::int64_t version = previous + 1;
  const std::string version_text = std::to_string(version);
  auto updated = db.run(
      "UPDATE records SET version = $3::bigint, parts = $4, stored_at = $5::bigint, account = $6, "
      "bytes = $7::bigint WHERE namespace = $1 AND record_id = $2",
      {&key.space, &key.id, &version_text, &body, &now, &account, &bytes_text});
  if (!updated) return updated.error();
  usage_.charge(account, bytes, 0);
  // Keep the newest `history_versions` earlier versions (previous and
  // below), and of those the newest whose bytes add up to at most
  // history_bytes: everything from the first that does not fit down goes.
  const std::string below =
      std::to_string(previous - static_cast<std::int64_t>(options_.history_versions));
  const std::string budget = std::to_string(
      std::min<std::uint64_t>(options_.history_bytes, static_cast<std::uint64_t>(INT64_MAX)));
  auto pruned = db.run(
      "DELETE FROM record_history WHERE namespace = $1 AND record_id = $2 AND version <= "
      "greatest($3::bigint, coalesce((SELECT max(version) FROM ("
      "  SELECT version, sum(bytes) OVER (ORDER BY version DESC) AS kept FROM record_history "
      "  WHERE namespace = $1 AND record_id = $2 AND version > $3::bigint) newest "
      "WHERE kept > $4::numeric), $3::bigint)) RETURNING account, bytes",
      {&key.space, &key.id, &below, &budget});
  if (!pruned) return pruned.error();
  for (int i = 0; i < pruned->count(); ++i)
    usage_.charge(pruned->text(i, 0), 0, -pruned->integer(i, 1));
  if (Status st = announce(db, key, kind); !st) return st.error();
  return WriteOutcome{version};
}

Result<WriteOutcome> PostgresRecordStore::apply_restore(PgConnection& db,
                                                        const WriteRequest& request) {
  const RecordKey& key = request.key;
  auto current =
      db.run("SELECT version FROM records WHERE namespace = $1 AND record_id = $2 FOR UPDATE",
             {&key.space, &key.id});
  if (!current) return current.error();
  if (current->count() == 0) return Error{"no such record"};
  if (request.version == current->integer(0, 0)) return WriteOutcome{request.version};
  const std::string wanted = std::to_string(request.version);
  auto kept = db.run(
      "SELECT parts, account FROM record_history "
      "WHERE namespace = $1 AND record_id = $2 AND version = $3::bigint",
      {&key.space, &key.id, &wanted});
  if (!kept) return kept.error();
  if (kept->count() == 0) return Error{"version " + wanted + " is not kept for this record"};
  const std::string body(kept->text(0, 0));
  const std::string account(kept->text(0, 1));
  kept = PgRows();
  // The version comes back as it was: charged to whoever stored it, and
  // an operator's restore is not held to a quota.
  auto restored = apply_replace(db, key, account, body, std::nullopt, 'r');
  if (!restored) return restored;
  // Logged in the same transaction, like the SQLite store does; the
  // notification sent above tells the running nodes.
  const std::string version_text = std::to_string(restored->version);
  const std::string now = std::to_string(unix_millis_now());
  auto logged = db.run(
      "INSERT INTO restore_log (namespace, record_id, version, restored_at) "
      "VALUES ($1, $2, $3::bigint, $4::bigint)",
      {&key.space, &key.id, &version_text, &now});
  if (!logged) return logged.error();
  const std::string rows = std::to_string(kRestoreLogRows);
  auto trimmed =
      db.run("DELETE FROM restore_log WHERE seq <= (SELECT max(seq) FROM restore_log) - $1::bigint",
             {&rows});
  if (!trimmed) return trimmed.error();
  return restored;
}

Status PostgresRecordStore::announce(PgConnection& db, const RecordKey& key, char kind) {
  const std::string channel = kChannel;
  const std::string payload = change_payload(kind, key);
  auto sent = db.run("SELECT pg_notify($1, $2)", {&channel, &payload});
  if (!sent) return sent.error();
  return Status::success();
}

// ---- the watch ----

Status PostgresRecordStore::watch_changes(ChangeHandlers handlers) {
  if (watch_thread_.joinable()) return Error{"the store is watched already"};
  if (::pipe2(watch_wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error{"cannot make the watch's wake-up pipe"};
  // The first try to LISTEN is made before this returns, so that a node
  // that starts with the database up misses nothing stored after its start.
  auto first_try = std::make_shared<std::promise<void>>();
  auto tried = first_try->get_future();
  watch_thread_ = std::thread(
      [this, handlers = std::move(handlers), first_try] { run_watch(handlers, *first_try); });
  tried.wait();
  return Status::success();
}

bool PostgresRecordStore::watch_pause(std::chrono::milliseconds pause) {
  pollfd wake{watch_wake_pipe_[0], POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(pause.count()));
  return watch_stopping_.load();
}

void PostgresRecordStore::run_watch(ChangeHandlers handlers, std::promise<void>& first_try) {
  std::chrono::milliseconds backoff{100};
  bool missed = false;  // a connection was lost, or never made: changes may be unseen
  bool first = true;
  while (!watch_stopping_) {
    auto db = connect();
    Status listening = db ? db->execute("LISTEN vondrel_records") : Status(db.error());
    if (first) first_try.set_value();
    first = false;
    if (!listening) {
      if (db) (void)classify(*db, listening.error());
      missed = true;
      if (watch_pause(backoff)) return;
      backoff = std::min(backoff * 2, kWatchRetryMax);
      continue;
    }
    backoff = std::chrono::milliseconds(100);
    // Whatever was sent while nobody listened is lost: every record with
    // listeners is announced once the LISTEN is in place again.
    if (missed && handlers.on_resync) handlers.on_resync();
    missed = false;
    for (;;) {
      // Those read already (with the LISTEN's answer, say) first.
      while (auto notification = db->next_notification()) {
        if (notification->sender_pid == writer_pid_.load()) continue;  // told directly
        auto change = parse_payload(notification->payload);
        if (change && handlers.on_change) handlers.on_change(change->first, change->second);
      }
      pollfd fds[2] = {{db->socket(), POLLIN, 0}, {watch_wake_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        missed = true;
        break;
      }
      if (watch_stopping_) return;
      if (Status st = db->consume(); !st) {
        note_unavailable(st.error().message);
        missed = true;
        break;
      }
    }
    if (watch_pause(backoff)) return;
  }
}

}  // namespace vondrel
