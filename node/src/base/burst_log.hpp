// Logging of events that can come in floods (refused connections, failed
// accepts): the first event of a burst gets its own line at once, later ones
// are only counted, and a summary line with the count goes out at most once
// per interval. A burst ends after an interval without events.
//
// Not thread-safe: note() and stop() run on the executor given to the
// constructor (the acceptor's strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/log.hpp"

namespace vondrel {

class BurstLog {
 public:
  // `event` names the lines: the first is `event`, the summaries
  // `event`_summary with a `count` field.
  BurstLog(boost::asio::any_io_executor executor, std::string event,
           std::chrono::milliseconds interval);

  // One event. `describe` adds the event's fields to its line; it is called
  // only for an event that is logged on its own.
  void note(const std::function<void(log::Line&)>& describe);

  // Writes the pending summary, if any, and stops the timer (the node is
  // stopping; the timer would hold the event loop).
  void stop();

 private:
  void arm();
  void flush();

  boost::asio::steady_timer timer_;
  const std::string event_;
  const std::chrono::milliseconds interval_;
  std::uint64_t unlogged_ = 0;  // events since the last line
  bool in_burst_ = false;       // an event came within the last interval
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace vondrel
