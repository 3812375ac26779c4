// Who listens to which record: the open listen streams per record key, and
// how many each account holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "store/record_key.hpp"

namespace vondrel {

// The receiving end of a listen stream, as the hub sees it. Both calls are
// made with the hub's lock held: they must return quickly, must not block,
// and must not call back into the hub (hand the work to the stream's own
// executor instead).
class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  // The record was stored again; `version` is the record's version on this
  // node after that store, or nullopt when it is not known.
  virtual void on_update(std::optional<std::int64_t> version) = 0;
  // The node is stopping: end the stream.
  virtual void on_close() = 0;
};

class ListenHub {
 public:
  // Each account may hold at most `max_streams_per_account` open streams.
  explicit ListenHub(std::size_t max_streams_per_account);

  ListenHub(const ListenHub&) = delete;
  ListenHub& operator=(const ListenHub&) = delete;

  // An open stream's registration. Ends (and frees the account's slot) when
  // destroyed or released. Must not outlive the hub.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    ~Subscription() { release(); }
    void release();

   private:
    friend class ListenHub;
    using Position = std::list<std::shared_ptr<UpdateSink>>::iterator;
    ListenHub* hub_ = nullptr;
    RecordKey key_;
    std::string account_;
    Position position_{};
  };

  enum class Refusal { account_limit, closed };

  // Registers `sink` for `key` on behalf of `account`. Refused when the
  // account already holds its limit of streams, or after close_all().
  std::variant<Subscription, Refusal> subscribe(const RecordKey& key, const std::string& account,
                                                std::shared_ptr<UpdateSink> sink);

  // Tells every sink registered for `key` that it was stored, and the
  // record's version after that store when the caller knows it. Returns how
  // many sinks were told.
  std::size_t publish(const RecordKey& key, std::optional<std::int64_t> version = std::nullopt);

  // Tells every sink of every record, as if each had been stored (after
  // stores may have gone unannounced), without a version. Returns how many
  // sinks were told.
  std::size_t publish_all();

  // Tells every sink to close and refuses new subscriptions.
  void close_all();

  // Open streams in total.
  std::size_t open_streams() const;

 private:
  void remove(Subscription& subscription);

  const std::size_t max_streams_per_account_;
  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<RecordKey, std::list<std::shared_ptr<UpdateSink>>, RecordKeyHash> sinks_;
  std::unordered_map<std::string, std::size_t> streams_per_account_;
  std::size_t open_streams_ = 0;
  bool closed_ = false;
};

}  // namespace vondrel
