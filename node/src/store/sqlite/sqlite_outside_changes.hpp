// The SQLite store's check for changes made by another process: the
// operator's `vondrel-node history restore` writes to the node's database
// from a process of its own (sqlite_record_store.hpp).
//
// First, without SQLite: the WAL index header at the start of the database's
// -shm file (https://www.sqlite.org/walformat.html) changes with every
// commit, by any connection of any process (its iChange counter, frame count
// and salts). It is read from a read-only mapping of the file's first page,
// without a system call; while it reads the same as when the last full
// check began, nothing was committed since and the cached copies stand. The
// header is kept twice and written copy 1 first; a read whose two copies
// differ was torn by a writer and counts as changed.
//
// Otherwise the full check: `PRAGMA data_version` on a connection changes
// whenever another connection (this process's writer included) committed
// since that connection last asked. Only when it changed is the restore
// log's latest seq read: a restore from outside always logs itself in the
// same transaction, and no other process writes records. A new seq clears
// the cache, so the restored record is read from the database next.
//
// Threads: catch_up() is thread-safe. Each thread remembers the header it
// last saw checked in full, so a thread runs the full check once after each
// commit it notices. The full check borrows one of its own read connections
// (one per thread checking at once, kept for later).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/status.hpp"
#include "store/record_cache.hpp"

namespace vondrel {

class SqliteOutsideChanges final : public OutsideChangeCheck {
 public:
  // The database must exist (open the RecordStore first).
  static Result<std::unique_ptr<SqliteOutsideChanges>> open(std::filesystem::path database_file);
  ~SqliteOutsideChanges() override;
  SqliteOutsideChanges(const SqliteOutsideChanges&) = delete;
  SqliteOutsideChanges& operator=(const SqliteOutsideChanges&) = delete;

  Status catch_up(RecordCache& cache) override;

 private:
  struct Watch;
  // The WAL index header as it reads now (both copies), or nothing when
  // it cannot be read whole.
  using Header = std::array<unsigned char, 96>;
  bool read_header(Header& header) const;
  explicit SqliteOutsideChanges(std::filesystem::path database_file);
  Result<std::unique_ptr<Watch>> open_watch();
  Status full_check(RecordCache& cache);

  const std::filesystem::path database_file_;
  const unsigned char* shm_ = nullptr;  // the -shm file's first page, mapped read only
  std::uint64_t id_ = 0;   // tells this check's state from another's in a thread's memory
  std::mutex idle_mutex_;  // guards idle_
  std::vector<std::unique_ptr<Watch>> idle_;
  std::mutex restores_mutex_;  // guards restore_seq_ and the clear that follows a new one
  std::int64_t restore_seq_ = 0;
};

}  // namespace vondrel
