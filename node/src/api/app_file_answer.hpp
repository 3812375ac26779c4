// Answering a request for one of the web app's files, streamed from disk.
//
// Runs on the connection's event loop; defined for PlainStream and TlsStream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "api/api_routes.hpp"
#include "http/client_connection.hpp"

namespace vondrel {

// Sends the file that `plan` found (Action::app_file) as the answer to a GET
// or HEAD `request`: 200 with its content type, "no-cache" and "nosniff",
// and the file's bytes (for HEAD only their length); 404 when the file can
// no longer be opened. The answer says "close" when `must_close` or the
// node is stopping. Records the request. Reports whether the connection may
// serve another request.
template <class Stream>
boost::asio::awaitable<bool> send_app_file(Stream& stream, Connection& connection,
                                           const Request& request, const RequestPlan& plan,
                                           bool must_close,
                                           std::chrono::steady_clock::time_point started);

}  // namespace vondrel
