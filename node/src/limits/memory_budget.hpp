// A bound on bytes held in memory for clients: bytes are reserved before
// they are taken in (a request body) or kept for sending (an answer), and
// given back when the reservation ends. A reservation that would take the
// total over the limit, or its holder (an account) over its share, is
// refused, and the caller refuses the client; so no one holder can take
// the whole budget from the others.
//
// Thread-safe: reservations are taken and ended on any thread; the total is
// lock-free, the holders' shares take one short lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
    Reservation(MemoryBudget* budget, std::size_t bytes, std::string holder)
        : budget_(budget), bytes_(bytes), holder_(std::move(holder)) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::string holder_;  // empty: counted in the total only
  };

  // `limit` bytes in all, at most `share` of them for one holder (0: no
  // bound per holder); the budget must outlive its reservations.
  explicit MemoryBudget(std::size_t limit, std::size_t share = 0) : limit_(limit), share_(share) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reserves `bytes` for `holder` (empty: no one in particular) when the
  // bytes held with them stay within the limit and the holder's share
  // (exactly at it is within); nothing otherwise.
  std::optional<Reservation> try_reserve(std::size_t bytes, std::string_view holder = {});

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t held_by(std::string_view holder) const;
  std::size_t limit() const { return limit_; }
  std::size_t share() const { return share_; }

 private:
  void give_back(std::size_t bytes, const std::string& holder);
  void give_back_share(std::size_t bytes, std::string_view holder);

  const std::size_t limit_;
  const std::size_t share_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex holders_mutex_;  // guards holders_
  std::unordered_map<std::string, std::size_t> holders_;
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
