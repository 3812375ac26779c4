// The open client connections, so that a stopping node can close the ones
// that sit idle between requests instead of waiting for their timeouts, and
// a full node can make room by closing the one idle longest.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace vondrel {

// One connection as the registry sees it. `close` is read and written only
// on `executor` (the connection's event loop); the idle state is written
// there and read by the registry from any thread.
struct ConnectionSlot {
  explicit ConnectionSlot(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
  const boost::asio::any_io_executor executor;
  std::function<void()> close;  // closes the connection's socket; empty once it has ended

  // Idle: between requests or before the first, since `idle_since`.
  void set_waiting_for_request(bool waiting);
  bool waiting_for_request() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionRegistry;
  std::atomic<bool> waiting_{false};
  std::atomic<std::chrono::steady_clock::rep> idle_since_{0};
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

  // Closes the connection that has waited for a request longest, if any is
  // waiting (its event loop checks again that it still is). Returns whether
  // one was asked to close.
  bool close_longest_idle();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<ConnectionSlot>> slots_;
};

}  // namespace vondrel
