// How much each account may store: at most `stores_per_minute` stores and
// `bytes_per_minute` bytes in one minute. The minute is a window that opens
// with the account's first store after its previous window closed, so an
// account stores at most twice the allowance in any 60 seconds that span
// two windows.
//
// The account a token names is charged for every store it makes, whatever
// record it stores to: a shared record's bytes count against whoever stored
// them, once per store (not for the versions the record keeps afterwards;
// history is bounded per record, see RecordStore::Options::history_bytes).
//
// Thread-safe: one short lock per call. Memory: one entry per account that
// stored in the last minute or so.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vondrel {

class AccountQuota {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  AccountQuota(std::uint64_t stores_per_minute, std::uint64_t bytes_per_minute);

  struct Charge {
    bool allowed = false;
    // When refused: whole seconds until the window closes (at least 1).
    std::chrono::seconds retry_after{0};
    // When allowed: the window charged, for refund().
    Clock::time_point window;
  };

  // Charges `account` one store of `bytes` bytes, or refuses it (charging
  // nothing) when that would pass either allowance in the current window.
  Charge charge(std::string_view account, std::uint64_t bytes,
                Clock::time_point now = Clock::now());

  // When `account` could not store anything now (its stores or its bytes
  // for the window are used up): whole seconds until the window closes (at
  // least 1). Charges nothing; a store's header is refused on it before its
  // body is read.
  std::optional<std::chrono::seconds> used_up(std::string_view account,
                                              Clock::time_point now = Clock::now());

  // Gives back an allowed charge whose store failed; nothing when its
  // window has closed since.
  void refund(std::string_view account, std::uint64_t bytes, const Charge& charge);

  // Gives back only the bytes of an allowed charge whose store was refused
  // because the record's version was not the one it expected: nothing was
  // kept, but the store took the writer's time as any store does, so it
  // still counts as one of the window's stores. Nothing when its window has
  // closed since.
  void refund_bytes(std::string_view account, std::uint64_t bytes, const Charge& charge);

 private:
  struct Usage {
    Clock::time_point window;  // when the window opened
    std::uint64_t stores = 0;
    std::uint64_t bytes = 0;
  };
  void forget_closed_windows(Clock::time_point now);
  void give_back(std::string_view account, std::uint64_t stores, std::uint64_t bytes,
                 const Charge& charge);

  const std::uint64_t stores_per_minute_;
  const std::uint64_t bytes_per_minute_;
  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Usage> usage_;
  Clock::time_point last_sweep_{};
};

}  // namespace vondrel
