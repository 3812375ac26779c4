// The node's records, whatever holds them: the current parts per record
// key, the earlier versions kept per record, and the restores made by an
// operator.
//
// Every implementation keeps the same rules:
//   - `version` counts the stores of a record from 1; a restore is a new version,
//     so a record's version only ever grows;
//   - a store may name the version it expects to replace (0: no record); it
//     is then checked against the record's version inside the transaction
//     that would write it, after every earlier write of the same batch, and
//     when it does not match nothing is written (WriteOutcome::applied false);
//   - a store replaces the current parts and moves the previous ones to the
//     earlier versions, which are trimmed in the same transaction to the newest
//     `history_versions`, and of those to the newest whose bytes add up to at
//     most `history_bytes`;
//   - each version is charged to the account that stored it (a restore to
//     the account that stored the version it brings back), and a store that
//     would take its account over `account_quota` first drops that
//     account's oldest earlier versions, or is refused (account_usage.hpp);
//   - a write's `done` runs only after the transaction holding it has
//     committed (or failed), so an acknowledged store survives a crash;
//   - reads never wait for the writes.
//
// open_record_store() picks the implementation from the options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "store/account_usage.hpp"
#include "store/record_cache.hpp"
#include "store/record_key.hpp"
#include "store/stored_record.hpp"

namespace vondrel {

// What a write that did not fail did.
struct WriteOutcome {
  // The record's current version once the write's transaction committed.
  std::int64_t version = 0;
  // False only for a store whose expected version was not the record's
  // current one: nothing was written, and `version` is the version that
  // was current when it was checked.
  bool applied = true;
};

// The outcome of a write, or the error it failed with.
using StoreCallback = std::function<void(Result<WriteOutcome>)>;

// The error a write fails with when the disk is full (ErrorKind::no_space).
Error disk_full_error();

// The error a read or write fails with when the database cannot be reached
// for now, as a database server that is down or restarting
// (ErrorKind::unavailable).
Error store_unavailable_error();

struct RecordVersion {
  std::int64_t version = 0;
  std::int64_t stored_at_ms = 0;
  std::int64_t bytes = 0;
  bool current = false;
};

// What watch_changes() reports.
struct ChangeHandlers {
  enum class Kind { store, restore };
  // A record was changed by another process (for a store that process
  // holds, an operator's restore). Runs on a thread of the store's own;
  // must not block.
  std::function<void(const RecordKey& key, Kind kind)> on_change;
  // Changes may have been missed (the watch was cut off and is whole
  // again): every record may have changed. Same thread as on_change; may
  // stay unset when the store never misses any.
  std::function<void()> on_resync;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The record's current version and its canonical body, read in one
  // snapshot, or nullopt when the node holds nothing for `key`. Thread-safe;
  // runs on the calling thread and never waits for the writer.
  virtual Result<std::optional<StoredRecord>> read_current(const RecordKey& key) = 0;

  // The newest version of the record older than `before` that the node
  // still holds (the current one, or an earlier one kept), with its
  // canonical body, read in one snapshot; nullopt when none is held (never
  // stored, trimmed from the earlier versions, or `before` at or below the
  // oldest kept). Reads the body of that version only. Thread-safe; runs on
  // the calling thread and never waits for the writer.
  virtual Result<std::optional<StoredRecord>> read_before(const RecordKey& key,
                                                          std::int64_t before) = 0;

  // Queues a store by `account` that replaces the record's current parts
  // with `body` (a canonical parts body), charged to `account`
  // (account_usage.hpp): when it would take `account` over its quota and
  // dropping the account's oldest earlier versions cannot make room, it
  // fails with an error of kind over_quota and nothing is written. With `expected_version`, only
  // when that is the record's current version when the store's transaction reaches it (0: the node
  // holds no record for `key`); otherwise nothing is written and `done` gets applied == false with
  // the current version. `done` runs exactly once, on the writer thread, after the transaction
  // holding the store has committed (or failed); it must not block. Returns an error of kind busy,
  // without calling `done`, when the store is closed or too many writes are waiting.
  virtual Status submit_replace(RecordKey key, std::string account, std::string body,
                                std::optional<std::int64_t> expected_version,
                                StoreCallback done) = 0;

  // Queues a restore: version `version` (an earlier version still kept)
  // becomes the current one again, as a new version. Restoring the current
  // version changes nothing. Same contract as submit_replace.
  virtual Status submit_restore(RecordKey key, std::int64_t version, StoreCallback done) = 0;

  // submit_restore, waiting for the outcome: the record's version after it.
  // For operator commands; never call it from the writer's `done` callbacks.
  Result<std::int64_t> restore_now(const RecordKey& key, std::int64_t version);

  // The record's versions, newest first: the current one, then the earlier
  // ones kept. Empty when the node holds nothing for `key`.
  virtual Result<std::vector<RecordVersion>> list_versions(const RecordKey& key) = 0;

  // What `account` keeps: the bytes of the current and earlier versions it
  // stored, as last committed. Zero for an account that keeps nothing.
  virtual Result<AccountUsage> account_usage(const std::string& account) = 0;

  // Writes waiting for the writer (not counting the batch being committed).
  virtual std::size_t queued_writes() const = 0;

  // Called on the writer thread after each commit with its duration and
  // number of stores. Set it before the first submit.
  virtual void set_commit_observer(
      std::function<void(double seconds, std::size_t stores)> observer) = 0;

  // False while the database cannot be reached: reads and writes then fail
  // at once with store_unavailable_error(). Thread-safe.
  virtual bool available() const = 0;

  // Starts reporting changes made by other processes to `handlers`, from
  // now on (earlier ones are not reported). At most once; stopped by close().
  virtual Status watch_changes(ChangeHandlers handlers) = 0;

  // The check that a cache of this store's current records runs before
  // each answer from memory (RecordCache, OutsideChangeCheck): it must see
  // every change another process committed before it runs, and cost little.
  // Null when the store has none; the node then keeps no records in memory.
  virtual Result<std::unique_ptr<OutsideChangeCheck>> outside_change_check() {
    return std::unique_ptr<OutsideChangeCheck>();
  }

  // Stops watching and accepting writes, lets the writer finish every
  // queued write, and joins its threads. Idempotent.
  virtual void close() = 0;
};

struct RecordStoreOptions {
  std::optional<std::string> database_url;  // a postgresql:// URI: PostgreSQL; unset: SQLite
  std::filesystem::path sqlite_file;        // the SQLite database
  // PostgreSQL: connect at once and fail when that fails. Otherwise a
  // database that is down only makes the store unavailable until it is up.
  bool connect_now = false;
  unsigned history_versions = 10;            // earlier versions kept per record
  std::uint64_t history_bytes = UINT64_MAX;  // bytes of earlier versions kept per record
  std::uint64_t account_quota = 0;           // bytes each account may keep; 0: no quota
};

// Opens the store `options` names, creating or upgrading its schema.
Result<std::unique_ptr<RecordStore>> open_record_store(const RecordStoreOptions& options);

}  // namespace vondrel
