#include "store/record_cache.hpp"

#include <iterator>

namespace vondrel {

namespace {

constexpr std::size_t kShards = 16;
// What an entry costs beside its key's and body's bytes: the list node, the
// index node and the body's control block, roughly.
constexpr std::size_t kEntryOverhead = 192;

}  // namespace

RecordCache::RecordCache(std::size_t max_bytes, OutsideChangeCheck* outside_changes)
    : max_bytes_(max_bytes),
      shard_max_bytes_(max_bytes / kShards),
      outside_changes_(outside_changes) {
  shards_.reserve(kShards);
  for (std::size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

std::size_t RecordCache::shard_of(const RecordKey& key) const {
  return RecordKeyHash{}(key) % kShards;
}

std::size_t RecordCache::entry_bytes(const RecordKey& key, const Body& body) {
  return kEntryOverhead + key.space.size() + key.id.size() + (body ? body->body.size() : 0);
}

std::optional<RecordCache::Body> RecordCache::find(const RecordKey& key) {
  if (!enabled()) return std::nullopt;
  // Before the lookup: what another process committed before this read
  // must be gone from the cache by the time it is looked at.
  if (outside_changes_ != nullptr && !outside_changes_->catch_up(*this)) return std::nullopt;
  Shard& shard = *shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  const auto found = shard.index.find(key);
  if (found == shard.index.end()) return std::nullopt;
  shard.lru.splice(shard.lru.begin(), shard.lru, found->second);
  return found->second->body;
}

RecordCache::Ticket RecordCache::ticket(const RecordKey& key) {
  Ticket ticket;
  ticket.shard = shard_of(key);
  // clears_ first: a clear that begins after this load is seen by insert().
  ticket.clears = clears_.load();
  Shard& shard = *shards_[ticket.shard];
  std::lock_guard lock(shard.mutex);
  ticket.shard_changes = shard.changes;
  return ticket;
}

void RecordCache::insert(const RecordKey& key, const Ticket& ticket, Body body) {
  if (!enabled()) return;
  const std::size_t bytes = entry_bytes(key, body);
  if (bytes > shard_max_bytes_ / 8) return;
  Shard& shard = *shards_[ticket.shard];
  std::lock_guard lock(shard.mutex);
  // A clear bumps clears_ before it takes this shard's mutex, so reading it
  // under the mutex orders this insert before that clear's sweep of the
  // shard, or sees the bump.
  if (shard.writing > 0 || shard.changes != ticket.shard_changes ||
      clears_.load() != ticket.clears) {
    return;
  }
  if (const auto found = shard.index.find(key); found != shard.index.end()) {
    erase_locked(shard, found->second);
  }
  shard.lru.push_front(Entry{key, std::move(body), bytes});
  shard.index.emplace(key, shard.lru.begin());
  shard.bytes += bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  evict_locked(shard);
}

void RecordCache::writing(const RecordKey& key) {
  if (!enabled()) return;
  Shard& shard = *shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  ++shard.writing;
}

void RecordCache::written(const RecordKey& key, std::optional<StoredRecord> record) {
  if (!enabled()) return;
  Shard& shard = *shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  ++shard.changes;
  if (shard.writing > 0) --shard.writing;
  const auto found = shard.index.find(key);
  if (found == shard.index.end()) return;
  Body kept = record ? std::make_shared<const StoredRecord>(std::move(*record)) : nullptr;
  const std::size_t bytes = entry_bytes(key, kept);
  if (!kept || bytes > shard_max_bytes_ / 8) {
    erase_locked(shard, found->second);
    return;
  }
  Entry& entry = *found->second;
  shard.bytes += bytes;
  shard.bytes -= entry.bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_.fetch_sub(entry.bytes, std::memory_order_relaxed);
  entry.body = std::move(kept);
  entry.bytes = bytes;
  evict_locked(shard);
}

void RecordCache::forget(const RecordKey& key) {
  if (!enabled()) return;
  Shard& shard = *shards_[shard_of(key)];
  std::lock_guard lock(shard.mutex);
  ++shard.changes;
  if (const auto found = shard.index.find(key); found != shard.index.end()) {
    erase_locked(shard, found->second);
  }
}

void RecordCache::clear() {
  clears_.fetch_add(1);
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    ++shard->changes;
    bytes_.fetch_sub(shard->bytes, std::memory_order_relaxed);
    shard->bytes = 0;
    shard->index.clear();
    shard->lru.clear();
  }
}

void RecordCache::erase_locked(Shard& shard, Lru::iterator it) {
  shard.bytes -= it->bytes;
  bytes_.fetch_sub(it->bytes, std::memory_order_relaxed);
  shard.index.erase(it->key);
  shard.lru.erase(it);
}

void RecordCache::evict_locked(Shard& shard) {
  while (shard.bytes > shard_max_bytes_ && !shard.lru.empty()) {
    erase_locked(shard, std::prev(shard.lru.end()));
  }
}

}  // namespace vondrel
