// A record's read and write paths, from a planned request to its answer:
//
//   GET  /api/getcurrent   read the record's current parts → 200 with them, or 200 {}
//        …&before=N        read the newest version kept older than N → 200
//                          with its parts, or 200 {}
//   POST /api/hereyouare   check the parts, store them on disk, tell the
//                          record's listeners → 200 {"ok":true,"version":N};
//                          with an expected version that is not the record's
//                          current one M → 409 {"error":…,"version":M}, nothing stored
//
// Both answer with Vondrel-Record-Version (record_version.hpp): the version of
// the body read (0 for {}), the version stored, or on 409 the current one.
//
// The request has been planned (plan_request: token, record id, method and
// Content-Type are checked) and, for a store, its body has been read.
//
// Threads: called on the connection's event loop; a database read (when the
// cache does not hold the record) and a large body's check run on the node's
// worker threads (WorkerPool), the commit on the store's writer thread; each
// answer completes back on the connection's event loop.
//
// Memory: a store's body is reserved in the node's bound on waiting bodies
// before it is read (reserve_store_body) and held until its store is
// answered; a read's answer is reserved in the bound on waiting answers
// before it is answered, and held until it has been written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_routes.hpp"
#include "common/status.hpp"
#include "http/node_services.hpp"
#include "limits/memory_budget.hpp"
#include "store/record_key.hpp"

namespace vondrel {

// How long a client refused for want of memory is asked to wait.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// Reserves what a store's body will hold: its declared length, or the
// largest body allowed when it declares none (chunked), charged to
// `account`'s share. Nothing when the waiting bodies would then exceed their
// bound or the account its share: answer refuse_busy().
std::optional<MemoryBudget::Reservation> reserve_store_body(
    std::optional<std::uint64_t> declared_length, std::string_view account, NodeServices& services);

// 503 {"error": message} with Retry-After: the node holds as much as it
// may; the client should try again shortly.
Response refuse_busy(const Request& request, std::string_view message,
                     const NodeServices& services);

// How a store that was not committed is answered, by the kind of its error:
//   busy         503 with the error's own text (the writer took no more
//                stores: the node is stopping, or too many writes wait)
//   unavailable  503 with Retry-After: the database cannot be reached
//   no_space     507, counted as a refusal for a full disk
//   over_quota   403 with the error's own text (naming the account's total quota)
//   other        500
struct StoreFailureAnswer {
  unsigned status = 500;
  std::string message;       // the answer's {"error": …}
  bool retry_after = false;  // with Retry-After: kRetryAfterSeconds
  bool disk_full = false;    // counted in vondrel_disk_full_refusals_total
};
StoreFailureAnswer store_failure_answer(const Error& error);

// The answer to a read of `key`: 200 with the stored body exactly as it was
// kept and the version that body is (Vondrel-Record-Version), or 200 {} and
// version 0 when nothing is held; 500 when the database fails; 503
// (refuse_busy) when the answer does not fit the bound on waiting answers
// or `account`'s share of it.
// Otherwise `answer_bytes` holds the answer's bytes: keep it until the
// answer has been written. A record in the node's RecordCache is answered
// on the calling thread (after the cache's check for changes made by another
// process); any other is read on a worker thread with the store's read
// connections, never waiting for the writer, and then kept in the cache.
boost::asio::awaitable<Response> answer_get_current(const Request& request, const RecordKey& key,
                                                    std::string_view account,
                                                    NodeServices& services,
                                                    MemoryBudget::Reservation& answer_bytes);

// The answer to a read of the newest version of `key` older than `before`
// that the node still holds, the current one or an earlier one kept: 200
// with its body exactly as it was kept and its version, or 200 {} and
// version 0 when none is held (never stored, trimmed from the earlier
// versions, or `before` at or below the oldest kept); the errors and the
// memory reservation of answer_get_current. Always read on a worker thread
// with the store's read connections, never waiting for the writer; the
// RecordCache (current records only) is neither asked nor filled.
boost::asio::awaitable<Response> answer_get_before(const Request& request, const RecordKey& key,
                                                   std::int64_t before, std::string_view account,
                                                   NodeServices& services,
                                                   MemoryBudget::Reservation& answer_bytes);

// The answer to a store of `body` (the request's body, taken from it) under
// `key`: 400 (with what is wrong) for a body that is not a parts payload;
// otherwise the parts are queued on the store's writer and the answer
// waits, without blocking the thread, until they are committed: 200 with
// the new version, after which the record's listeners are told; with
// `expected_version` (0: no record) that is not the record's version when
// the writer's transaction reaches the store, 409 with the current version,
// nothing stored and nobody told (the account's bytes are given back, the
// store stays counted among its stores for the minute); 429 with
// Retry-After when `account` has used up its stores or bytes for the minute
// (AccountQuota; a store that then fails is given back); 503 when the
// writer takes no more stores (the node is stopping, or too many writes are
// waiting) or the database cannot be reached; 403 when it would take
// `account` over its total storage quota and dropping the account's
// oldest earlier versions cannot make room (nothing kept; the minute's
// store and bytes are given back); 507 when the disk is full; 500 when the commit failed otherwise
// (store_failure_answer). A large body is checked on a worker thread; the body is freed once its
// parts are taken. Completes on the calling coroutine's executor.
boost::asio::awaitable<Response> answer_store(const Request& request, const RecordKey& key,
                                              std::optional<std::int64_t> expected_version,
                                              std::string_view account, std::string body,
                                              NodeServices& services);

}  // namespace vondrel
