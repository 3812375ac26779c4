// Routing: what a node does with a request once its header has been read.
//
//   GET  /api/getcurrent?recordId=ID   the record's current parts, or {}
//        …&before=N                    the newest version kept older than N, or {}
//   POST /api/hereyouare?recordId=ID   replace the record's parts (body: {"parts":[…]}),
//                                      with Vondrel-If-Version only if the record's
//                                      version is still that one (record_version.hpp)
//   GET  /api/listen?recordId=ID       an event stream with "data: UPDATE" per store
//   GET  /api/listen?recordIds=ID,…    the same for several records, each named
//   OPTIONS /api/…                     cross-origin preflight
//   GET  /healthz                      no token
//   GET  /app, /app/…                  the web app's files, when a folder is served
//
// Every /api request carries "Authorization: Bearer <token>". Bad input gets
// a 4xx with {"error": "…"} and changes nothing.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.hpp"
#include "http/node_services.hpp"
#include "store/record_key.hpp"

namespace vondrel {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

enum class Action {
  answer,       // `response` is complete: send it
  get_current,  // read `key` (or its version older than `before`) and answer
  store,        // read the body, store it under `key`, publish, answer
  listen,       // open an event stream for `key`, or for `keys`
  app_file,     // send `file`
};

struct RequestPlan {
  Action action = Action::answer;
  Route route = Route::unknown;
  Response response;  // Action::answer
  RecordKey key;      // get_current, store, listen (one record)
  // listen with recordIds: the records, each once, in the order first given,
  // and their ids as given, which the stream's events name.
  std::vector<RecordKey> keys;
  std::vector<std::string> record_ids;
  // store: the Vondrel-If-Version header's version; unset when it has none.
  std::optional<std::int64_t> expected_version;
  // get_current: the `before` query parameter's version (1..2^53); unset
  // when it has none (a read of the current version).
  std::optional<std::int64_t> before;
  std::string account;         // the token's account, on /api paths
  std::filesystem::path file;  // app_file
  std::string_view content_type;
};

// Decides what to do with `request`, whose header is complete (its body may
// not have been read yet). Everything that needs neither the body, the
// database nor a stream is answered here: errors (401, 400, 404, 405, 415;
// 400 for a store's malformed Vondrel-If-Version or a read's malformed
// `before`),
// preflights, /healthz, redirects. A listen request names one record
// (recordId) or a list of them (recordIds, comma-separated, each id checked
// as recordId, at most --max-records-per-listen different ones).
RequestPlan plan_request(const Request& request, NodeServices& services);

// A JSON answer to `request` with `status` and `body`: keep-alive as the
// request asks, no caching, and on /api paths the CORS headers.
Response json_response(const Request& request, unsigned status, std::string body,
                       const NodeServices& services);

// {"error": message} with `status`.
Response error_response(const Request& request, unsigned status, std::string_view message,
                        const NodeServices& services);

// The text of /metrics (served by MetricsListener, not on the public listener).
Response answer_metrics(const Request& request, NodeServices& services);

// True when the request's path is below /api/ (CORS headers apply).
bool is_api_path(std::string_view target);

// The path of a request target: without query, and without scheme and
// authority when the target is in absolute form. For logs and routing.
std::string_view target_path(std::string_view target);

}  // namespace vondrel
