// Who listens to which record: the open listen streams per record key, and
// how many streams, and records followed by them, each account holds. A
// stream follows one record or several; it is registered under each of its
// records' keys.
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
#include <vector>

#include "store/record_key.hpp"

namespace vondrel {

// The receiving end of a listen stream, as the hub sees it. Both calls are
// made with the hub's lock held: they must return quickly, must not block,
// and must not call back into the hub (hand the work to the stream's own
// executor instead).
class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  // The stream's record `record` (its place in the list of keys it was
  // subscribed with; 0 for a stream of one record) was stored again;
  // `version` is the record's version on this node after that store, or
  // nullopt when it is not known.
  virtual void on_update(std::size_t record, std::optional<std::int64_t> version) = 0;
  // The node is stopping: end the stream.
  virtual void on_close() = 0;
};

class ListenHub {
  // A stream registered under one of its records' keys.
  struct Listener {
    std::shared_ptr<UpdateSink> sink;
    std::size_t record;  // the record's place among the stream's keys
  };
  using Sinks = std::unordered_map<RecordKey, std::list<Listener>, RecordKeyHash>;
  using Record = Sinks::value_type;

 public:
  // Each account may hold at most `max_streams_per_account` open streams,
  // following at most `max_records_per_account` records between them (a
  // record followed by two streams counts twice).
  ListenHub(std::size_t max_streams_per_account, std::size_t max_records_per_account);

  ListenHub(const ListenHub&) = delete;
  ListenHub& operator=(const ListenHub&) = delete;

  // An open stream's registration. Ends (and frees the account's slot and
  // records) when destroyed or released. Must not outlive the hub.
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
    struct Entry {
      Record* record;  // its element of sinks_ (stays put when the map rehashes)
      std::list<Listener>::iterator position;
    };
    ListenHub* hub_ = nullptr;
    std::string account_;
    std::vector<Entry> entries_;  // one per record followed
  };

  enum class Refusal { account_limit, record_limit, closed };

  // Registers `sink` for each of `keys` (distinct; at least one) on behalf
  // of `account`: a store of keys[i] reaches sink->on_update(i, …). Refused
  // when the account already holds its limit of streams, when its streams
  // would follow more than its limit of records, or after close_all().
  std::variant<Subscription, Refusal> subscribe(const std::vector<RecordKey>& keys,
                                                const std::string& account,
                                                std::shared_ptr<UpdateSink> sink);
  std::variant<Subscription, Refusal> subscribe(const RecordKey& key, const std::string& account,
                                                std::shared_ptr<UpdateSink> sink) {
    return subscribe(std::vector<RecordKey>{key}, account, std::move(sink));
  }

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

  // The records `account`'s open streams follow (for tests).
  std::size_t records_of(const std::string& account) const;

 private:
  void remove(Subscription& subscription);

  struct Held {
    std::size_t streams = 0;
    std::size_t records = 0;
  };

  const std::size_t max_streams_per_account_;
  const std::size_t max_records_per_account_;
  mutable std::mutex mutex_;  // guards everything below
  Sinks sinks_;
  std::unordered_map<std::string, Held> held_;  // per account with an open stream
  std::size_t open_streams_ = 0;
  bool closed_ = false;
};

}  // namespace vondrel
