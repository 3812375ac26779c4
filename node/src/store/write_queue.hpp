// The writes a record store has accepted and not yet committed, and the one
// writer thread that commits them in batches (group commit).
//
// submit_replace/submit_restore queue a write in arrival order, refusing it
// (an error of kind busy; `done` never runs) when the queue is closed or
// `max_queued` writes are waiting. The writer thread takes every write
// waiting, up to `max_batch`, and hands them to the store's CommitBatch,
// which applies and commits them and returns one outcome per write, in the
// batch's order. Then the commit observer hears the commit's duration and
// size, and only then does each write's `done` run with its outcome.
//
// Threads: submit_*, queued() and close() are thread-safe. CommitBatch, the
// commit observer and every `done` run on the writer thread, one batch at a
// time. set_commit_observer() before the first submit.
//
// Lifetime: start() once; close() stops accepting writes, lets the writer
// commit every write already queued, and joins it; it is idempotent and the
// destructor calls it. The store owning a queue closes it before anything
// its CommitBatch uses is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status.hpp"
#include "store/record_key.hpp"
#include "store/record_store.hpp"

namespace vondrel {

struct WriteRequest {
  enum class Kind { replace, restore };
  Kind kind = Kind::replace;
  RecordKey key;
  std::string account;  // replace: the account storing it, charged for its bytes
  std::string body;     // replace: the canonical parts body
  // replace: store only when this is the record's current version (0: the
  // node holds no record for `key`); unset: store whatever is current.
  std::optional<std::int64_t> expected_version;
  std::int64_t version = 0;  // restore: the version to bring back
  StoreCallback done;
};

class WriteQueue {
 public:
  // Applies and commits `batch` (never empty); returns one outcome per write.
  using CommitBatch =
      std::function<std::vector<Result<WriteOutcome>>(std::vector<WriteRequest>& batch)>;

  WriteQueue(std::size_t max_queued, std::size_t max_batch)
      : max_queued_(max_queued), max_batch_(max_batch) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  ~WriteQueue() { close(); }

  // Starts the writer thread, which commits through `commit`.
  void start(CommitBatch commit);

  Status submit_replace(RecordKey key, std::string account, std::string body,
                        std::optional<std::int64_t> expected_version, StoreCallback done);
  Status submit_restore(RecordKey key, std::int64_t version, StoreCallback done);

  // Writes waiting for the writer (not counting the batch being committed).
  std::size_t queued() const;

  void set_commit_observer(std::function<void(double seconds, std::size_t stores)> observer) {
    commit_observer_ = std::move(observer);
  }

  void close();

 private:
  Status submit(WriteRequest request);
  // Waits for writes; moves the oldest, up to max_batch_, into `batch`.
  // False once closed with nothing left to commit.
  bool take_batch(std::vector<WriteRequest>& batch);
  void run_writer(const CommitBatch& commit);

  const std::size_t max_queued_;
  const std::size_t max_batch_;
  std::function<void(double, std::size_t)> commit_observer_;

  mutable std::mutex mutex_;  // guards queue_ and closing_
  std::condition_variable ready_;
  std::deque<WriteRequest> queue_;
  bool closing_ = false;
  std::thread writer_thread_;
};

}  // namespace vondrel
