// A bound on bytes held in memory for clients: bytes are reserved before
// they are taken in (a request body) or kept for sending (an answer), and
// given back when the reservation ends. A reservation that would take the
// total over the limit is refused, and the caller refuses the client.
//
// Thread-safe and lock-free: reservations are taken and ended on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace vondrel {

class MemoryBudget {
 public:
  // Bytes held while it lives; moves, ends (gives them back) once.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::size_t bytes() const { return bytes_; }
    // Gives the bytes back now.
    void release();

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `limit` bytes in all; the budget must outlive its reservations.
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reserves `bytes` when the bytes held with them stay within the limit
  // (exactly at it is within); nothing otherwise.
  std::optional<Reservation> try_reserve(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What the node holds for clients, each bounded (node/README.md, "Memory"):
// bodies from the moment their header is accepted until their store is
// acknowledged (or refused); answers from the moment they are read until
// they have been written.
struct WaitingBytes {
  MemoryBudget bodies;
  MemoryBudget answers;
};

}  // namespace vondrel
