#include "http/connection_registry.hpp"

#include <boost/asio/post.hpp>

namespace vondrel {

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
      if (slot->waiting_for_request && slot->close) slot->close();
    });
  }
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace vondrel
