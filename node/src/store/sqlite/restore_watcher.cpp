#include "store/sqlite/restore_watcher.hpp"

#include "base/log.hpp"

namespace vondrel {

RestoreWatcher::RestoreWatcher(SqliteRecordStore& store,
                               std::function<void(const RestoreEntry&)> on_restore)
    : store_(store), on_restore_(std::move(on_restore)) {}

Status RestoreWatcher::start() {
  auto latest = store_.latest_restore();
  if (!latest) return latest.error();
  thread_ = std::thread([this, seen = *latest] { run(seen); });
  return Status::success();
}

void RestoreWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RestoreWatcher::run(std::int64_t seen) {
  bool failing = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, kPollInterval, [this] { return stopping_; })) return;
    }
    auto entries = store_.restores_after(seen);
    if (!entries) {
      // Say it once, not five times a second.
      if (!failing) log::Line("restore_watch_error").field("error", entries.error().message).emit();
      failing = true;
      continue;
    }
    failing = false;
    for (const auto& entry : *entries) {
      on_restore_(entry);
      seen = entry.seq;
    }
  }
}

}  // namespace vondrel
