#include "limits/account_quota.hpp"

#include <algorithm>

namespace vondrel {

AccountQuota::AccountQuota(std::uint64_t stores_per_minute, std::uint64_t bytes_per_minute)
    : stores_per_minute_(stores_per_minute), bytes_per_minute_(bytes_per_minute) {}

std::optional<std::chrono::seconds> AccountQuota::used_up(std::string_view account,
                                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = usage_.find(std::string(account));
  if (it == usage_.end()) return std::nullopt;
  const Usage& usage = it->second;
  if (now - usage.window >= kWindow) return std::nullopt;
  if (usage.stores < stores_per_minute_ && usage.bytes < bytes_per_minute_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(usage.window + kWindow - now);
  return std::max(left, std::chrono::seconds(1));
}

AccountQuota::Charge AccountQuota::charge(std::string_view account, std::uint64_t bytes,
                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= kWindow) forget_closed_windows(now);
  auto it = usage_.find(std::string(account));
  if (it == usage_.end()) it = usage_.emplace(std::string(account), Usage{now}).first;
  Usage& usage = it->second;
  if (now - usage.window >= kWindow) usage = Usage{now};
  Charge charge;
  if (usage.stores + 1 > stores_per_minute_ || usage.bytes + bytes > bytes_per_minute_) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(usage.window + kWindow - now);
    charge.retry_after = std::max(left, std::chrono::seconds(1));
    return charge;
  }
  usage.stores += 1;
  usage.bytes += bytes;
  charge.allowed = true;
  charge.window = usage.window;
  return charge;
}

void AccountQuota::refund(std::string_view account, std::uint64_t bytes, const Charge& charge) {
  give_back(account, 1, bytes, charge);
}

void AccountQuota::refund_bytes(std::string_view account, std::uint64_t bytes,
                                const Charge& charge) {
  give_back(account, 0, bytes, charge);
}

void AccountQuota::give_back(std::string_view account, std::uint64_t stores, std::uint64_t bytes,
                             const Charge& charge) {
  if (!charge.allowed) return;
  std::lock_guard lock(mutex_);
  const auto it = usage_.find(std::string(account));
  if (it == usage_.end() || it->second.window != charge.window) return;
  Usage& usage = it->second;
  usage.stores -= std::min(usage.stores, stores);
  usage.bytes -= std::min(usage.bytes, bytes);
}

void AccountQuota::forget_closed_windows(Clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(usage_, [&](const auto& entry) { return now - entry.second.window >= kWindow; });
}

}  // namespace vondrel
