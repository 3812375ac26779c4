#include "limits/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace vondrel {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      holder_(std::move(other.holder_)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

void MemoryBudget::Reservation::release() {
  if (budget_ != nullptr) budget_->give_back(bytes_, holder_);
  budget_ = nullptr;
  bytes_ = 0;
  holder_.clear();
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::size_t bytes,
                                                                   std::string_view holder) {
  const bool shared = share_ != 0 && !holder.empty();
  if (shared) {
    std::lock_guard lock(holders_mutex_);
    std::size_t& by_holder = holders_[std::string(holder)];
    if (bytes > share_ || by_holder > share_ - bytes) {
      if (by_holder == 0) holders_.erase(std::string(holder));
      return std::nullopt;
    }
    by_holder += bytes;
  }
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) {
      if (shared) give_back_share(bytes, holder);
      return std::nullopt;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Reservation(this, bytes, shared ? std::string(holder) : std::string());
}

std::size_t MemoryBudget::held_by(std::string_view holder) const {
  std::lock_guard lock(holders_mutex_);
  const auto it = holders_.find(std::string(holder));
  return it == holders_.end() ? 0 : it->second;
}

void MemoryBudget::give_back_share(std::size_t bytes, std::string_view holder) {
  std::lock_guard lock(holders_mutex_);
  const auto it = holders_.find(std::string(holder));
  if (it == holders_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) holders_.erase(it);
}

void MemoryBudget::give_back(std::size_t bytes, const std::string& holder) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  if (!holder.empty()) give_back_share(bytes, holder);
}

}  // namespace vondrel
