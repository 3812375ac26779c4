// Whether what a listen stream writes reaches its client. A write completes
// as soon as the kernel takes the bytes, so a client that stopped reading,
// or whose machine is gone, is only seen in the socket's send queue: bytes
// stay queued while the count of bytes the peer acknowledged stops growing.
//
// Not thread-safe: used on the stream's event loop. Linux only (TCP_INFO).
#pragma once

#include <chrono>
#include <cstdint>

namespace vondrel {

class DeliveryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the connected TCP socket `fd`; a stream is stalled when queued
  // bytes have not moved for `limit`.
  DeliveryWatch(int fd, Clock::duration limit);

  // After each write to the socket.
  void wrote(Clock::time_point now);

  // When delivering() should next be asked: Clock::time_point::max() while
  // nothing is known to be waiting.
  Clock::time_point next_check() const;

  // Looks at the socket. False once bytes have waited in its send queue for
  // the limit without the peer acknowledging any.
  bool delivering(Clock::time_point now);

 private:
  const int fd_;
  const Clock::duration limit_;
  bool waiting_ = false;  // bytes may be queued
  Clock::time_point
      progress_at_;  // when the peer last acknowledged something, or the first write since
  std::uint64_t acknowledged_ = 0;
};

}  // namespace vondrel
