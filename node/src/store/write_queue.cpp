/*
 * Carries each write from a submitting thread to the writer thread through a deque that mutex_
 * guards. submit() appends under the lock and wakes the writer; take_batch() moves a group out
 * under the same lock, and run_writer() commits it with the lock released, so callers can go on
 * queueing during a commit. Setting closing_ turns new writes away and also ends the writer's
 * loop, once the queue is empty.
 */
#include "store/write_queue.hpp"

#include <algorithm>
#include <chrono>

namespace vondrel {

void WriteQueue::start(CommitBatch commit) {
  writer_thread_ = std::thread([this, commit = std::move(commit)] { run_writer(commit); });
}

void WriteQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !writer_thread_.joinable()) return;
    closing_ = true;
  }
  // mutex_ is released by now, because the writer must take it to drain the queue before the join
  // can return.
  ready_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
}

std::size_t WriteQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Status WriteQueue::submit(WriteRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Error::busy("the node is stopping");
    if (queue_.size() >= max_queued_) return Error::busy("too many stores waiting");
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
  return Status::success();
}

Status WriteQueue::submit_replace(RecordKey key, std::string account, std::string body,
                                  std::optional<std::int64_t> expected_version,
                                  StoreCallback done) {
  WriteRequest request;
  request.kind = WriteRequest::Kind::replace;
  request.key = std::move(key);
  request.account = std::move(account);
  request.body = std::move(body);
  request.expected_version = expected_version;
  request.done = std::move(done);
  return submit(std::move(request));
}

Status WriteQueue::submit_restore(RecordKey key, std::int64_t version, StoreCallback done) {
  WriteRequest request;
  request.kind = WriteRequest::Kind::restore;
  request.key = std::move(key);
  request.version = version;
  request.done = std::move(done);
  return submit(std::move(request));
}

bool WriteQueue::take_batch(std::vector<WriteRequest>& batch) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
  if (queue_.empty()) return false;  // closing, and every write is done
  // With 700 writes waiting and max_batch_ 512, this takes 512; the next call finds 188 and
  // doesn't sleep.
  const std::size_t take = std::min(queue_.size(), max_batch_);
  for (std::size_t i = 0; i < take; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return true;
}

void WriteQueue::run_writer(const CommitBatch& commit) {
  std::vector<WriteRequest> batch;
  while (take_batch(batch)) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<Result<WriteOutcome>> outcomes = commit(batch);
    if (commit_observer_) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      commit_observer_(took.count(), batch.size());
    }
    // Outcomes are matched to writes by position, so commit must return an entry for each index of
    // the batch.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(std::move(outcomes[i]));
    }
    // take_batch() appends, so writes left here would be committed a second time.
    batch.clear();
  }
}

}  // namespace vondrel
