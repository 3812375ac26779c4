// A record's read and write paths, from a planned request to its answer:
//
//   GET  /api/getcurrent   read the record's current parts → 200 with them, or 200 {}
//   POST /api/hereyouare   check the parts, store them on disk, tell the
//                          record's listeners → 200 {"ok":true,"version":N}
//
// The request has been planned (plan_request: token, record id, method and
// Content-Type are checked) and, for a store, its body has been read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api_routes.hpp"
#include "node_services.hpp"
#include "record_key.hpp"

namespace vondrel {

// The answer to a read of `key`: 200 with the stored body exactly as it was
// kept, or 200 {} when nothing is held; 500 when the database fails. Reads
// on the calling thread with the store's read connections; never waits for
// the writer.
Response answer_get_current(const Request& request, const RecordKey& key, NodeServices& services);

// The answer to a store of the request's body under `key`: 400 (with what
// is wrong) for a body that is not a parts payload; otherwise the parts are
// queued on the store's writer and the answer waits, without blocking the
// thread, until they are committed: 200 with the new version, after which
// the record's listeners are told; 429 with Retry-After when `account` has
// used up its stores or bytes for the minute (AccountQuota; a store that
// then fails is given back); 503 when the writer takes no more stores (the
// node is stopping, or too many writes are waiting); 507 when the disk is
// full; 500 when the commit failed otherwise. Completes on the calling
// coroutine's executor.
boost::asio::awaitable<Response> answer_store(const Request& request, const RecordKey& key,
                                              std::string_view account, NodeServices& services);

}  // namespace vondrel
