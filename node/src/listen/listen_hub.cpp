#include "listen/listen_hub.hpp"

namespace vondrel {

ListenHub::ListenHub(std::size_t max_streams_per_account, std::size_t max_records_per_account)
    : max_streams_per_account_(max_streams_per_account),
      max_records_per_account_(max_records_per_account) {}

ListenHub::Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      account_(std::move(other.account_)),
      entries_(std::move(other.entries_)) {}

ListenHub::Subscription& ListenHub::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::exchange(other.hub_, nullptr);
    account_ = std::move(other.account_);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

void ListenHub::Subscription::release() {
  if (hub_ != nullptr) {
    hub_->remove(*this);
    hub_ = nullptr;
  }
}

std::variant<ListenHub::Subscription, ListenHub::Refusal> ListenHub::subscribe(
    const std::vector<RecordKey>& keys, const std::string& account,
    std::shared_ptr<UpdateSink> sink) {
  Subscription subscription;
  subscription.account_ = account;
  subscription.entries_.reserve(keys.size());
  std::lock_guard lock(mutex_);
  if (closed_) return Refusal::closed;
  Held& held = held_[account];
  const bool streams_left = held.streams < max_streams_per_account_;
  const bool records_left = keys.size() <= max_records_per_account_ - held.records;
  if (!streams_left || !records_left) {
    if (held.streams == 0) held_.erase(account);
    return streams_left ? Refusal::record_limit : Refusal::account_limit;
  }
  ++held.streams;
  held.records += keys.size();
  ++open_streams_;
  for (std::size_t record = 0; record < keys.size(); ++record) {
    Record& listeners = *sinks_.try_emplace(keys[record]).first;
    listeners.second.push_back(Listener{sink, record});
    subscription.entries_.push_back({&listeners, std::prev(listeners.second.end())});
  }
  subscription.hub_ = this;
  return subscription;
}

void ListenHub::remove(Subscription& subscription) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : subscription.entries_) {
    entry.record->second.erase(entry.position);
    if (entry.record->second.empty()) sinks_.erase(sinks_.find(entry.record->first));
  }
  if (auto it = held_.find(subscription.account_); it != held_.end()) {
    it->second.records -= subscription.entries_.size();
    if (--it->second.streams == 0) held_.erase(it);
  }
  --open_streams_;
}

std::size_t ListenHub::publish(const RecordKey& key, std::optional<std::int64_t> version) {
  std::lock_guard lock(mutex_);
  const auto it = sinks_.find(key);
  if (it == sinks_.end()) return 0;
  for (const auto& listener : it->second) listener.sink->on_update(listener.record, version);
  return it->second.size();
}

std::size_t ListenHub::publish_all() {
  std::lock_guard lock(mutex_);
  std::size_t told = 0;
  for (const auto& [key, list] : sinks_) {
    for (const auto& listener : list) listener.sink->on_update(listener.record, std::nullopt);
    told += list.size();
  }
  return told;
}

void ListenHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // A stream of several records is registered under each: told once.
  for (const auto& [key, list] : sinks_) {
    for (const auto& listener : list) {
      if (listener.record == 0) listener.sink->on_close();
    }
  }
}

std::size_t ListenHub::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

std::size_t ListenHub::records_of(const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(account);
  return it == held_.end() ? 0 : it->second.records;
}

}  // namespace vondrel
