#include "http/connection_registry.hpp"

#include <boost/asio/post.hpp>

#include <limits>

namespace vondrel {

void ConnectionSlot::set_waiting_for_request(bool waiting) {
  if (waiting) {
    idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
  }
  waiting_.store(waiting, std::memory_order_relaxed);
}

std::shared_ptr<ConnectionSlot> ConnectionRegistry::add(boost::asio::any_io_executor executor) {
  auto slot = std::make_shared<ConnectionSlot>(std::move(executor));
  std::lock_guard lock(mutex_);
  slots_.insert(slot);
  return slot;
}

void ConnectionRegistry::remove(const std::shared_ptr<ConnectionSlot>& slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(slot);
}

void ConnectionRegistry::close_waiting() {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    boost::asio::post(slot->executor, [slot] {
      if (slot->waiting_for_request() && slot->close) slot->close();
    });
  }
}

bool ConnectionRegistry::close_longest_idle() {
  std::shared_ptr<ConnectionSlot> chosen;
  {
    std::lock_guard lock(mutex_);
    auto oldest = std::numeric_limits<std::chrono::steady_clock::rep>::max();
    for (const auto& slot : slots_) {
      if (!slot->waiting_for_request()) continue;
      const auto since = slot->idle_since_.load(std::memory_order_relaxed);
      if (since < oldest) {
        oldest = since;
        chosen = slot;
      }
    }
  }
  if (!chosen) return false;
  chosen->set_waiting_for_request(false);  // not chosen twice
  boost::asio::post(chosen->executor, [chosen] {
    if (chosen->close) chosen->close();
  });
  return true;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace vondrel
