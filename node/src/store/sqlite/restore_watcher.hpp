// Announces restores made by another process. `vondrel-node history restore`
// writes to the node's database from a process of its own; it logs each
// restore in the restore log in the same transaction (see sqlite_record_store.hpp).
// The watcher reads that log a few times a second and hands each new entry
// to `on_restore`, which tells the record's listeners.
//
// Threads: one thread of its own, from start() to stop(); `on_restore` runs
// on it. Restores logged before start() are not announced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "store/sqlite/sqlite_record_store.hpp"

namespace vondrel {

class RestoreWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{200};

  // `store` must outlive the watcher.
  RestoreWatcher(SqliteRecordStore& store, std::function<void(const RestoreEntry&)> on_restore);
  RestoreWatcher(const RestoreWatcher&) = delete;
  RestoreWatcher& operator=(const RestoreWatcher&) = delete;
  ~RestoreWatcher() { stop(); }

  // Takes the latest logged restore as the starting point and starts the thread.
  Status start();

  // Ends the thread and waits for it. Idempotent.
  void stop();

 private:
  void run(std::int64_t seen);

  SqliteRecordStore& store_;
  std::function<void(const RestoreEntry&)> on_restore_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vondrel
