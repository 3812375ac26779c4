// The SQLite store's check for changes made by another process: the
// operator's `vondrel-node history restore` writes to the node's database
// from a process of its own (record_store.hpp).
//
// `PRAGMA data_version` on a connection changes whenever another connection
// (this process's writer included) has committed since that connection last
// asked; asking costs a shared-memory read of the WAL index. Only when it
// changed is the restore log's latest seq read: a restore from outside
// always logs itself in the same transaction, and no other process writes
// records. A new seq clears the cache, so the restored record is read from
// the database next.
//
// Threads: catch_up() is thread-safe. It borrows one of its own read
// connections (one per thread asking at once, kept for later).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/status.hpp"
#include "record_cache.hpp"

namespace vondrel {

class SqliteOutsideChanges final : public OutsideChangeCheck {
 public:
  // The database must exist (open the RecordStore first).
  static Result<std::unique_ptr<SqliteOutsideChanges>> open(std::filesystem::path database_file);
  ~SqliteOutsideChanges() override;

  Status catch_up(RecordCache& cache) override;

 private:
  struct Watch;
  explicit SqliteOutsideChanges(std::filesystem::path database_file);
  Result<std::unique_ptr<Watch>> open_watch();

  const std::filesystem::path database_file_;
  std::mutex idle_mutex_;  // guards idle_
  std::vector<std::unique_ptr<Watch>> idle_;
  std::mutex restores_mutex_;  // guards restore_seq_ and the clear that follows a new one
  std::int64_t restore_seq_ = 0;
};

}  // namespace vondrel
