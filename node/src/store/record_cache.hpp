// The current bodies of recently read records, each with its version, kept
// in memory so that a read can be answered on the event loop without a
// database read. A body and its version are kept, replaced and dropped as
// one: an answer never pairs a body with another version's number.
//
// Never older than an acknowledged store: a store announces itself with
// writing() before it is queued, and written() drops (or replaces) the
// record's copy after the commit, before the store is acknowledged. Never
// older than a change made by another process (an operator's restore):
// every answer from the cache first runs the store's OutsideChangeCheck,
// which forgets what such a change touched before the answer is taken. A
// body read from the store on a miss is kept only when nothing was stored
// or forgotten in between (see Ticket) and no write of a record of the same
// shard is under way (writing()), so a slow read can never put back what a
// newer store replaced, and a reader never sees a record go back to an
// older version.
//
// Bounded: the bodies and keys kept take at most `max_bytes` (plus a small
// fixed overhead per entry); beyond it the least recently used go. A body
// larger than an eighth of a shard's share is never kept.
//
// Threads: every member is thread-safe. Lookups and inserts take one
// shard's mutex; clear() takes them all in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status.hpp"
#include "store/record_key.hpp"
#include "store/stored_record.hpp"

namespace vondrel {

class RecordCache;

// The store's answer to "is my copy still current?": finds changes that were
// committed by someone other than this process's writer (another process on
// the same database) and forgets in `cache` what they touched.
class OutsideChangeCheck {
 public:
  virtual ~OutsideChangeCheck() = default;
  // Runs before each answer from the cache, on the reading thread, so it
  // must be cheap. When it returns success, every change committed outside
  // this process before the call began has been applied to `cache` (its
  // records forgotten, or the whole cache cleared). An error: the caller
  // reads the store instead.
  virtual Status catch_up(RecordCache& cache) = 0;
};

class RecordCache {
 public:
  // A record as kept (its version and body): null when the node holds
  // nothing for the key (version 0).
  using Body = std::shared_ptr<const StoredRecord>;

  // Taken before a miss reads the store; insert() keeps the body read only
  // when no store or forget of the same shard, and no clear(), came between.
  struct Ticket {
    std::size_t shard = 0;
    std::uint64_t shard_changes = 0;
    std::uint64_t clears = 0;
  };

  // `max_bytes` 0 keeps nothing (every read goes to the store).
  RecordCache(std::size_t max_bytes, OutsideChangeCheck* outside_changes);
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  bool enabled() const { return max_bytes_ > 0; }

  // The kept body of `key` after the outside-change check, or nothing
  // (not kept, or the check failed).
  std::optional<Body> find(const RecordKey& key);

  Ticket ticket(const RecordKey& key);

  // Keeps `body` (read from the store after `ticket` was taken) unless the
  // record changed since, a commit of its shard is under way, or it is too
  // large.
  void insert(const RecordKey& key, const Ticket& ticket, Body body);

  // A change of `key` is about to be queued for the store's writer: until
  // the matching written(), no body read from the store is kept for it.
  void writing(const RecordKey& key);

  // The write of `key` announced with writing() is over (committed or
  // failed), and is not acknowledged yet: with `record` the store committed
  // it, and a kept copy is replaced (a record not kept is not added);
  // without, the record changed otherwise (a restore) or the write failed,
  // and a kept copy is dropped.
  void written(const RecordKey& key, std::optional<StoredRecord> record);

  // The record changed in a way the caller does not describe: drop it.
  void forget(const RecordKey& key);

  // Drops everything.
  void clear();

  // Bytes kept now (bodies and keys, with the per-entry overhead).
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry;
  using Lru = std::list<Entry>;
  struct Entry {
    RecordKey key;
    Body body;
    std::size_t bytes = 0;
  };
  struct Shard {
    std::mutex mutex;
    Lru lru;  // most recently used first
    std::unordered_map<RecordKey, Lru::iterator, RecordKeyHash> index;
    std::size_t bytes = 0;
    std::uint64_t changes = 0;  // stores and forgets of this shard's keys
    std::size_t writing = 0;    // commits of this shard's keys under way
  };

  std::size_t shard_of(const RecordKey& key) const;
  static std::size_t entry_bytes(const RecordKey& key, const Body& body);
  // With the shard's mutex held.
  void erase_locked(Shard& shard, Lru::iterator it);
  void evict_locked(Shard& shard);

  const std::size_t max_bytes_;
  const std::size_t shard_max_bytes_;
  OutsideChangeCheck* const outside_changes_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> clears_{0};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace vondrel
