// The open client connections, so that a stopping node can close the ones
// that sit idle between requests instead of waiting for their timeouts.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace vondrel {

// One connection as the registry sees it. Apart from `executor`, its
// members are read and written only on that executor (the connection's
// event loop).
struct ConnectionSlot {
  explicit ConnectionSlot(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
  const boost::asio::any_io_executor executor;
  bool waiting_for_request = false;  // idle: between requests or before the first
  std::function<void()> close;       // closes the connection's socket; empty once it has ended
};

class ConnectionRegistry {
 public:
  // Registers a connection that runs on `executor`.
  std::shared_ptr<ConnectionSlot> add(boost::asio::any_io_executor executor);
  void remove(const std::shared_ptr<ConnectionSlot>& slot);

  // On each connection's executor: closes it when it is waiting for a request.
  // Connections busy with a request finish it; they see the node stopping
  // before they wait for another.
  void close_waiting();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<ConnectionSlot>> slots_;
};

}  // namespace vondrel
