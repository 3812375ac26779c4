#pragma once

// The handles of one HttpBridge: the numbers the page holds for its requests
// and answers, and the state each is in.
//
// States and transitions (every other call leaves the table as it is):
//
//   add_request ─► kRequest ──start_sending──► kSending ──file_response──► kResponse
//                     │                           │         (a new handle)     │
//                   cancel                  cancel, forget                cancel, forget
//                     ▼                           ▼                            ▼
//               kCanceledRequest ──start_sending──► (gone)      (gone)       (gone)
//
// take_all() empties the table from any state. A request handle and the
// response handle of its answer are two different numbers; no number is
// ever used twice, so a handle that is gone stays unknown.
//
// Threads: every member may be called from any thread; one mutex, held only
// while an entry is added, looked up or taken, guards the table. Payloads
// that leave the table are handed back, so that the caller destroys them
// (or hands them on) outside the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.hpp"

namespace vondrel {

// What a send of a canceled request fails with, and every pending callback
// of a canceled or released handle.
inline constexpr std::string_view kRequestCanceled = "Request canceled";

enum class HandleState {
  kRequest,          // created, not sent
  kCanceledRequest,  // canceled before it was sent; holds no payload
  kSending,          // sent; the answer's head has not been filed yet
  kResponse,         // the answer's head was delivered; its body is buffered or being read
};

// `Payload` is what a handle stands for (the bridge's Transfer); the table
// shares ownership of it with whoever else holds it. Its member
// `request_handle` is the table's to set.
template <class Payload>
requires requires(Payload payload) { payload.request_handle = uint64_t{}; }
class HandleTable {
 public:
  using Ptr = std::shared_ptr<Payload>;

  // A payload that left the table, and whether it had been sent: a sent
  // payload is still being run and must be released by whoever runs it.
  struct Removed {
    Ptr payload;
    bool sent = false;
  };

  // Files `payload` (not null) under a new request handle, in kRequest, and
  // returns the handle. payload->request_handle holds it before any other
  // call can find the handle.
  uint64_t add_request(Ptr payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t handle = next_handle_++;
    payload->request_handle = handle;
    entries_.emplace(handle, Entry{HandleState::kRequest, std::move(payload)});
    return handle;
  }

  // kRequest → kSending, handing out the payload to send. A canceled request
  // fails with kRequestCanceled and is gone afterwards; any other handle
  // fails with the reason it cannot be sent.
  Result<Ptr> start_sending(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) {
      return Error{"unknown request handle (already answered, released or never created)"};
    }
    switch (it->second.state) {
      case HandleState::kCanceledRequest:
        entries_.erase(it);
        return Error{std::string(kRequestCanceled)};
      case HandleState::kSending:
        return Error{"the request was already sent"};
      case HandleState::kResponse:
        return Error{"not a request handle"};
      case HandleState::kRequest:
        break;
    }
    it->second.state = HandleState::kSending;
    return it->second.payload;
  }

  // The payload of a response handle, which stays in kResponse.
  Result<Ptr> response(uint64_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.state != HandleState::kResponse) {
      return Error{"unknown response handle (read to its end, released or never answered)"};
    }
    return it->second.payload;
  }

  // kSending → kResponse: files the answer to the request `request_handle`
  // under a new response handle and returns it, if that handle still holds
  // `payload` in kSending. nullopt when it does not (cancel() or take_all()
  // took it first).
  std::optional<uint64_t> file_response(uint64_t request_handle, const Payload* payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(request_handle);
    if (it == entries_.end() || it->second.state != HandleState::kSending ||
        it->second.payload.get() != payload) {
      return std::nullopt;
    }
    Ptr kept = std::move(it->second.payload);
    entries_.erase(it);
    const uint64_t response_handle = next_handle_++;
    entries_.emplace(response_handle, Entry{HandleState::kResponse, std::move(kept)});
    return response_handle;
  }

  // kRequest → kCanceledRequest (the send that follows fails as canceled);
  // kSending or kResponse → gone. Hands back the payload, with sent = true
  // for the latter two. Unknown and canceled handles: nothing.
  Removed cancel(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.state == HandleState::kCanceledRequest) return {};
    Removed removed{std::move(it->second.payload), it->second.state != HandleState::kRequest};
    if (removed.sent) {
      entries_.erase(it);
    } else {
      it->second = Entry{HandleState::kCanceledRequest, nullptr};
    }
    return removed;
  }

  // Removes `handle` if it still holds `payload`, in whatever state; hands the
  // payload back (null when the handle held another or none).
  Ptr forget(uint64_t handle, const Payload* payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || !it->second.payload || it->second.payload.get() != payload) {
      return nullptr;
    }
    Ptr removed = std::move(it->second.payload);
    entries_.erase(it);
    return removed;
  }

  // Empties the table. Hands back every payload (canceled requests hold none).
  std::vector<Removed> take_all() {
    std::unordered_map<uint64_t, Entry> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(entries_);
    }
    std::vector<Removed> removed;
    for (auto& [handle, entry] : taken) {
      if (!entry.payload) continue;
      removed.push_back({std::move(entry.payload), entry.state != HandleState::kRequest});
    }
    return removed;
  }

  // The state of `handle`; nullopt when it is unknown. For tests and
  // diagnostics: the state may change as soon as the lock is released.
  std::optional<HandleState> state(uint64_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return std::nullopt;
    return it->second.state;
  }

  // How many handles the table holds, in any state.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    HandleState state;
    Ptr payload;  // null exactly in kCanceledRequest
  };

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_handle_ = 1;  // 0 is never a handle
};

}  // namespace vondrel
