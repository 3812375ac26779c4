// The node's records in a PostgreSQL database, shared by any number of node
// processes that serve one node slot; see record_store.hpp for the rules
// every store keeps.
//
// Schema (created or upgraded at the first connection, under an advisory
// lock so that processes starting together do it once; its version is the
// row of `vondrel_schema`):
//   records(namespace, record_id, version, parts, stored_at, account, bytes)
//   record_history(namespace, record_id, version, bytes, stored_at, parts, account)
//   account_usage(account, current_bytes, history_bytes)
//   restore_log(seq, namespace, record_id, version, restored_at)   the latest 1000 restores
// with the meanings of the SQLite store's columns (sqlite_record_store.hpp).
//
// Quota (account_usage.hpp): each process's writer adds its batch's
// changes to account_usage at the end of the batch's transaction, one
// statement per account in the order of their names; the sums stay exact
// whatever the processes do at once, and no statement of a store waits on
// another account's row. A store that could take its account over the
// quota is judged against the sums the batch read at its first need plus
// the batch's own changes: stores of one account taken in by several
// processes at the same moment are not seen by each other, so together
// they may pass the quota by at most what those other batches store; each
// later store sees them. A store that is judged runs under a savepoint of
// its own, which a refusal rolls back.
//
// Writes: one writer thread per process (WriteQueue) takes the stores waiting, applies
// them in arrival order in one transaction (a savepoint per store when
// there are several) and reports each outcome only after COMMIT has
// returned. A transaction the server ends for a deadlock with another
// process's (their batches locking records in other orders) runs again. Two processes storing one
// record at once are ordered by the record's row lock: each store gets a version of its own and
// none is lost, and a store that expects a version is compared with the version read under that
// lock. Each transaction that changes a record sends a notification
// (`NOTIFY vondrel_records`, the payload naming the kind, the namespace and
// the record id) that the server delivers to every process at commit.
//
// Reads use a pool of connections of their own and never wait for the
// writer. A server that cannot be reached (down, restarting, connection
// lost) makes reads and writes fail with store_unavailable_error() and
// available() false; one `database_unavailable` log line marks the outage
// and one `database_available` line its end. Connections are made again on
// demand (at most one try each half second while the database is away) and
// by the watch's own thread, so the store recovers without a restart.
//
// Watching (watch_changes): one connection per process LISTENs on a thread
// of its own; watch_changes() returns once the first LISTEN has been tried,
// so a node started with the database up misses nothing stored after. Notifications sent by this
// process's writer are skipped (its stores are announced by the node directly); every other one is
// reported. After a lost connection it connects again, LISTENs again, then calls on_resync: what
// was sent in the gap is not delivered by the server.
//
// A full disk on the server (SQLSTATE 53100) fails a write with
// disk_full_error(), of kind no_space.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres/pg_connection.hpp"
#include "store/record_store.hpp"
#include "store/write_queue.hpp"

namespace vondrel {

class PostgresRecordStore final : public RecordStore {
 public:
  // The longest record id whose notification fits PostgreSQL's payload
  // limit (8000 bytes) beside the kind and the longest namespace.
  static constexpr std::size_t kMaxRecordIdBytes = 7680;

  struct Options {
    std::string conninfo;  // a postgresql:// URI; may hold a password: never logged
    unsigned history_versions = 10;
    std::uint64_t history_bytes = UINT64_MAX;
    std::uint64_t account_quota = 0;  // bytes each account may keep; 0: no quota
    std::size_t max_queued_writes = 20000;
    std::size_t max_batch = 512;
  };

  // Connects, creates or checks the schema, and starts the writer thread.
  // Fails when the schema cannot be used (written by a newer node, say) and,
  // with `connect_now`, when the database cannot be reached; otherwise a
  // database that is down at start only makes the store unavailable until
  // it is reachable.
  static Result<std::unique_ptr<PostgresRecordStore>> open(const Options& options,
                                                           bool connect_now);

  PostgresRecordStore(const PostgresRecordStore&) = delete;
  PostgresRecordStore& operator=(const PostgresRecordStore&) = delete;
  ~PostgresRecordStore() override;

  // Version and body from one row, in one statement's snapshot.
  Result<std::optional<StoredRecord>> read_current(const RecordKey& key) override;
  // Version and body from one statement's snapshot of both tables.
  Result<std::optional<StoredRecord>> read_before(const RecordKey& key,
                                                  std::int64_t before) override;
  Status submit_replace(RecordKey key, std::string account, std::string body,
                        std::optional<std::int64_t> expected_version, StoreCallback done) override;
  Status submit_restore(RecordKey key, std::int64_t version, StoreCallback done) override;
  Result<std::vector<RecordVersion>> list_versions(const RecordKey& key) override;
  Result<AccountUsage> account_usage(const std::string& account) override;
  std::size_t queued_writes() const override;
  void set_commit_observer(
      std::function<void(double seconds, std::size_t stores)> observer) override;
  bool available() const override { return available_.load(); }
  Status watch_changes(ChangeHandlers handlers) override;
  void close() override;

 private:
  class ReaderLease;

  explicit PostgresRecordStore(Options options);

  // A new connection with the schema in place.
  Result<PgConnection> connect();
  Status ensure_schema(PgConnection& connection);
  // What a failed statement on `connection` means for the caller: the
  // unavailable or disk-full error, or `error` itself.
  Error classify(const PgConnection& connection, const Error& error);
  void note_unavailable(std::string_view why);
  void note_available();
  // False while the database is away and another try was made less than
  // kRetryInterval ago: fail at once instead of trying again.
  bool may_try();

  // Runs `read` on a pooled reader connection; once more on a new one when
  // the pooled connection turns out to be gone.
  template <class T, class Read>
  Result<T> with_reader(Read read);

  // Applies and commits one batch of the queue's; one outcome per store.
  std::vector<Result<WriteOutcome>> commit_batch(std::vector<WriteRequest>& batch);
  // BEGIN on the writer's connection, connecting when needed.
  Status begin_transaction();
  // Applies the batch in the open transaction and commits it; fills
  // `outcomes` (one per store). `conflict`: the server ended the
  // transaction for a deadlock or serialization failure (rolled back).
  Status apply_batch(PgConnection& db, std::vector<WriteRequest>& batch,
                     std::vector<Result<WriteOutcome>>& outcomes, bool& conflict);
  Result<WriteOutcome> apply(PgConnection& db, const WriteRequest& request);
  // `kind` is the notification's: 's' a store, 'r' a restore. Writes and
  // announces nothing (applied false) when `expected_version` is set and is
  // not the record's current version.
  // The new version is charged to `account`; a store ('s') is held to its
  // quota, a restore ('r') is not.
  Result<WriteOutcome> apply_replace(PgConnection& db, const RecordKey& key,
                                     const std::string& account, const std::string& body,
                                     std::optional<std::int64_t> expected_version, char kind);
  Result<WriteOutcome> apply_replace_unchecked(PgConnection& db, const RecordKey& key,
                                               const std::string& account, const std::string& body,
                                               std::optional<std::int64_t> expected_version,
                                               char kind);
  // `account`'s usage now, read from account_usage the first time in a batch.
  Result<AccountUsage> usage_of(PgConnection& db, const std::string& account);
  // Adds the batch's changes to account_usage.
  Status write_usage(PgConnection& db);
  Result<WriteOutcome> apply_restore(PgConnection& db, const WriteRequest& request);
  Status announce(PgConnection& db, const RecordKey& key, char kind);

  // `first_try` is set once the first LISTEN has been tried.
  void run_watch(ChangeHandlers handlers, std::promise<void>& first_try);
  // Waits until the watch should try again or stop; true when stopping.
  bool watch_pause(std::chrono::milliseconds pause);

  const Options options_;
  bool disk_full_ = false;  // writer thread only

  std::atomic<bool> available_{true};
  std::atomic<bool> schema_ready_{false};
  std::mutex schema_mutex_;
  std::atomic<std::int64_t> last_try_ms_{0};
  std::mutex outage_mutex_;  // orders the outage log lines
  bool outage_logged_ = false;

  std::optional<PgConnection> writer_db_;  // writer thread only
  UsageLedger usage_;                      // writer thread only
  std::atomic<int> writer_pid_{0};         // its server process, 0 when not connected

  WriteQueue writes_;  // closed before the writer's connection goes

  std::mutex readers_mutex_;  // guards idle_readers_
  std::vector<PgConnection> idle_readers_;

  std::atomic<bool> watch_stopping_{false};
  int watch_wake_pipe_[2] = {-1, -1};
  std::thread watch_thread_;
};

}  // namespace vondrel
