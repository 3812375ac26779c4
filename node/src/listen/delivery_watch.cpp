// Kept apart from the Asio headers: <linux/tcp.h>'s tcp_info (which has the
// acknowledged byte count) clashes with <netinet/tcp.h>'s.
#include "listen/delivery_watch.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vondrel {
namespace {

// Bytes of `fd`'s stream the peer has acknowledged; `fallback` when unknown.
std::uint64_t acknowledged_bytes(int fd, std::uint64_t fallback) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return fallback;
  return info.tcpi_bytes_acked;
}

}  // namespace

DeliveryWatch::DeliveryWatch(int fd, Clock::duration limit)
    : fd_(fd), limit_(limit), acknowledged_(acknowledged_bytes(fd, 0)) {}

void DeliveryWatch::wrote(Clock::time_point now) {
  if (waiting_) return;
  waiting_ = true;
  progress_at_ = now;
}

DeliveryWatch::Clock::time_point DeliveryWatch::next_check() const {
  return waiting_ ? progress_at_ + limit_ : Clock::time_point::max();
}

bool DeliveryWatch::delivering(Clock::time_point now) {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0)
    return true;  // cannot tell: the write timeout still applies
  const std::uint64_t acknowledged = acknowledged_bytes(fd_, acknowledged_);
  const bool progressed = acknowledged != acknowledged_;
  acknowledged_ = acknowledged;
  if (queued == 0) {
    waiting_ = false;
    return true;
  }
  if (progressed) {
    progress_at_ = now;
    return true;
  }
  return now - progress_at_ < limit_;
}

}  // namespace vondrel
