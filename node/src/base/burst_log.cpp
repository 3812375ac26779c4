#include "base/burst_log.hpp"

namespace vondrel {

BurstLog::BurstLog(boost::asio::any_io_executor executor, std::string event,
                   std::chrono::milliseconds interval)
    : timer_(std::move(executor)), event_(std::move(event)), interval_(interval) {}

void BurstLog::note(const std::function<void(log::Line&)>& describe) {
  if (in_burst_) {
    ++unlogged_;
    return;
  }
  in_burst_ = true;
  log::Line line(event_);
  describe(line);
  line.emit();
  arm();
}

void BurstLog::arm() {
  if (armed_ || stopped_) return;
  armed_ = true;
  timer_.expires_after(interval_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    armed_ = false;
    if (error || stopped_) return;
    if (unlogged_ == 0) {
      in_burst_ = false;  // a quiet interval: the burst is over
      return;
    }
    flush();
    arm();
  });
}

void BurstLog::flush() {
  if (unlogged_ == 0) return;
  log::Line(event_ + "_summary").field("count", unlogged_).emit();
  unlogged_ = 0;
}

void BurstLog::stop() {
  stopped_ = true;
  flush();
  timer_.cancel();
}

}  // namespace vondrel
