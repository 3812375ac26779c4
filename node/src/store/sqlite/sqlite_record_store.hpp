// The node's records in one SQLite database (WAL mode); see record_store.hpp.
//
// Schema:
//   records(namespace, record_id, version, account, bytes, stored_at, parts)
//       the current parts per record
//   record_history(namespace, record_id, version, account, bytes, stored_at, parts)
//       earlier versions per record: the newest `history_versions` of them,
//       and of those only the newest whose bytes add up to at most
//       `history_bytes`
//   account_usage(account, current_bytes, history_bytes)
//       the sums of `bytes` per account over records and record_history,
//       brought up to date once per batch by the writer (account_usage.hpp)
//   restore_log(seq, namespace, record_id, version, restored_at)
//       the latest restores, so that a running node learns of a restore
//       made by another process
// `parts` is the canonical body of the store that wrote the version (see
// parts_payload.hpp); `bytes` its length in bytes; `account` the account
// that stored the version ('' when not known: a shared record's versions
// stored before the node kept who stored them); `version` counts the
// stores of a record from 1; `stored_at` and `restored_at` are Unix
// milliseconds; `seq` grows with each restore. The database file is created
// with mode 0600 (SQLite gives its -wal and -shm files the same mode).
//
// A write that fails because the disk is full (SQLite's SQLITE_FULL, or an
// I/O error with ENOSPC or EDQUOT) fails with disk_full_error(), of kind
// no_space; the stores committed before it are untouched, and writes work
// again once there is room, without a restart.
//
// Writes go through one writer thread with group commit (WriteQueue): it
// takes every store that is waiting, applies them in arrival order in one transaction
// (a store's expected version is compared with the version read in that
// transaction, so it sees every earlier store of the batch),
// commits with synchronous=FULL (the WAL is fsynced before COMMIT returns),
// and only then reports each store's outcome. An acknowledged store
// therefore survives a crash of the process. Reads use their own
// connections and never wait for the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "store/record_key.hpp"
#include "store/record_store.hpp"
#include "store/write_queue.hpp"

namespace vondrel {

class RestoreWatcher;

// A restore as the restore log holds it.
struct RestoreEntry {
  std::int64_t seq = 0;
  RecordKey key;
};

class SqliteRecordStore final : public RecordStore {
 public:
  struct Options {
    std::filesystem::path database_file;
    unsigned history_versions = 10;            // earlier versions kept per record
    std::uint64_t history_bytes = UINT64_MAX;  // bytes of earlier versions kept per record
    std::uint64_t account_quota = 0;           // bytes each account may keep; 0: no quota
    std::size_t max_queued_writes = 20000;
    std::size_t max_batch = 512;  // stores committed together at most
  };

  // Opens or creates the database, sets WAL mode, creates or checks the
  // schema and starts the writer thread.
  static Result<std::unique_ptr<SqliteRecordStore>> open(const Options& options);

  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;
  // close(), then releases the connections.
  ~SqliteRecordStore() override;

  // A point lookup on a reader connection of the pool: version and body
  // from one row, in one read transaction.
  Result<std::optional<StoredRecord>> read_current(const RecordKey& key) override;
  // One statement on a reader connection: it finds the version, then reads
  // that one row's body, in one read transaction.
  Result<std::optional<StoredRecord>> read_before(const RecordKey& key,
                                                  std::int64_t before) override;
  Status submit_replace(RecordKey key, std::string account, std::string body,
                        std::optional<std::int64_t> expected_version, StoreCallback done) override;
  Status submit_restore(RecordKey key, std::int64_t version, StoreCallback done) override;
  Result<AccountUsage> account_usage(const std::string& account) override;
  Result<std::vector<RecordVersion>> list_versions(const RecordKey& key) override;
  std::size_t queued_writes() const override;
  void set_commit_observer(
      std::function<void(double seconds, std::size_t stores)> observer) override;
  // The database is a file of the node's own: always.
  bool available() const override { return true; }
  // Another process writing to the database is `vondrel-node history
  // restore`: the restore log is read a few times a second (RestoreWatcher).
  Status watch_changes(ChangeHandlers handlers) override;
  // PRAGMA data_version, and the restore log when it moved
  // (sqlite_outside_changes.hpp).
  Result<std::unique_ptr<OutsideChangeCheck>> outside_change_check() override;
  void close() override;

  // The restores logged after `seq`, oldest first (all kept ones for 0).
  // Thread-safe; reads like read_current.
  Result<std::vector<RestoreEntry>> restores_after(std::int64_t seq);

  // The latest restore's seq, 0 when none is logged.
  Result<std::int64_t> latest_restore();

 private:
  struct Writer;
  struct Reader;
  class ReaderLease;

  explicit SqliteRecordStore(Options options);
  // Applies and commits one batch of the queue's; one outcome per store.
  std::vector<Result<WriteOutcome>> commit_batch(std::vector<WriteRequest>& batch);
  Result<WriteOutcome> apply(WriteRequest& request);
  // Writes nothing (applied false) when `expected_version` is set and is
  // not the record's current version. The new version is charged to
  // `account`; `checked`: the store is held to its quota (a restore is not).
  Result<WriteOutcome> apply_replace(const RecordKey& key, std::string_view account,
                                     std::string_view body,
                                     std::optional<std::int64_t> expected_version, bool checked);
  // `account`'s usage now, read from account_usage the first time in a batch.
  Result<AccountUsage> usage_of(const std::string& account);
  // Drops `account`'s oldest earlier versions until at least `bytes` of
  // them are gone.
  Status drop_oldest_history(std::string_view account, std::int64_t bytes);
  // Adds the batch's changes to account_usage.
  Status write_usage();
  Result<WriteOutcome> apply_restore(const WriteRequest& request);
  // The newest earlier version of `key` to drop once `previous` has joined
  // them: all below it go too.
  Result<std::int64_t> history_to_drop(const RecordKey& key, std::int64_t previous);
  void note_disk_state(bool full, std::string_view error);
  Result<std::unique_ptr<Reader>> open_reader();
  Result<ReaderLease> lease_reader();

  const Options options_;
  std::unique_ptr<Writer> writer_;  // used by the writer thread only
  UsageLedger usage_;               // writer thread only
  bool disk_full_ = false;  // the latest commit failed for lack of space; writer thread only
  WriteQueue writes_;       // closed before writer_ goes

  std::mutex readers_mutex_;  // guards idle_readers_
  std::vector<std::unique_ptr<Reader>> idle_readers_;

  std::unique_ptr<RestoreWatcher> restore_watcher_;
};

}  // namespace vondrel
