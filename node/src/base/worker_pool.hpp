// A few threads for the work that must not hold up an event loop: checking
// store bodies (up to the largest body allowed, parsed in full) and reading
// records from the database (a disk read, up to as large).
//
// Threads: run() is awaited on a connection's event loop; `work` runs on one
// of the pool's threads; the coroutine resumes on its own executor with the
// result. While work is under way the awaiting coroutine holds its
// executor's work, so an event loop's run() does not return before it
// completes. join() before destroying what the work uses.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vondrel {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) : pool_(threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { join(); }

  // Runs `work()` on a worker thread and resumes the caller, on the
  // caller's executor, with what it returned (or rethrows what it threw).
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
    using Value = std::invoke_result_t<Work&>;
    namespace asio = boost::asio;
    std::optional<Value> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<Value>)>(
            [this](auto handler, Work work) {
              auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
              asio::post(pool_, [handler = std::move(handler), work = std::move(work),
                                 guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                std::optional<Value> value;
                try {
                  value.emplace(work());
                } catch (...) {
                  error = std::current_exception();
                }
                asio::post(asio::append(std::move(handler), error, std::move(value)));
              });
            },
            asio::use_awaitable, std::move(work));
    co_return std::move(*value);
  }

  // Waits until every piece of work given has run. Idempotent.
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace vondrel
