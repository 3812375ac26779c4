#include "listen/listen_hub.hpp"

namespace vondrel {

ListenHub::ListenHub(std::size_t max_streams_per_account)
    : max_streams_per_account_(max_streams_per_account) {}

ListenHub::Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      key_(std::move(other.key_)),
      account_(std::move(other.account_)),
      position_(other.position_) {}

ListenHub::Subscription& ListenHub::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::exchange(other.hub_, nullptr);
    key_ = std::move(other.key_);
    account_ = std::move(other.account_);
    position_ = other.position_;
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
    const RecordKey& key, const std::string& account, std::shared_ptr<UpdateSink> sink) {
  std::lock_guard lock(mutex_);
  if (closed_) return Refusal::closed;
  std::size_t& held = streams_per_account_[account];
  if (held >= max_streams_per_account_) return Refusal::account_limit;
  ++held;
  ++open_streams_;
  auto& list = sinks_[key];
  list.push_back(std::move(sink));
  Subscription subscription;
  subscription.hub_ = this;
  subscription.key_ = key;
  subscription.account_ = account;
  subscription.position_ = std::prev(list.end());
  return subscription;
}

void ListenHub::remove(Subscription& subscription) {
  std::lock_guard lock(mutex_);
  if (auto it = sinks_.find(subscription.key_); it != sinks_.end()) {
    it->second.erase(subscription.position_);
    if (it->second.empty()) sinks_.erase(it);
  }
  if (auto it = streams_per_account_.find(subscription.account_);
      it != streams_per_account_.end()) {
    if (--it->second == 0) streams_per_account_.erase(it);
  }
  --open_streams_;
}

std::size_t ListenHub::publish(const RecordKey& key, std::optional<std::int64_t> version) {
  std::lock_guard lock(mutex_);
  const auto it = sinks_.find(key);
  if (it == sinks_.end()) return 0;
  for (const auto& sink : it->second) sink->on_update(version);
  return it->second.size();
}

std::size_t ListenHub::publish_all() {
  std::lock_guard lock(mutex_);
  std::size_t told = 0;
  for (const auto& [key, list] : sinks_) {
    for (const auto& sink : list) sink->on_update(std::nullopt);
    told += list.size();
  }
  return told;
}

void ListenHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& [key, list] : sinks_) {
    for (const auto& sink : list) sink->on_close();
  }
}

std::size_t ListenHub::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

}  // namespace vondrel
