// Reading a request off a client connection once its header has been read
// (or failed to be): refusing what cannot be read, and reading the body, or
// leaving it unread when the answer does not need it.
//
// Runs on the connection's event loop; defined for PlainStream and TlsStream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "api/api_routes.hpp"
#include "http/client_connection.hpp"

namespace vondrel {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Between requests a connection's read buffer is shrunk back to this
// capacity; a body is read into a buffer of up to this size.
inline constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// After a failed header read with `error`: answers 413 (the declared body is
// over the parser's limit), 431 (header too large) or 400 (malformed) and
// closes the connection gracefully; for a connection that was closed, timed
// out or reset, does nothing. Either way the connection is over.
template <class Stream>
boost::asio::awaitable<void> refuse_unreadable_header(
    Stream& stream, Connection& connection, const Request& request,
    const boost::beast::error_code& error, std::chrono::steady_clock::time_point started);

// What makes a read header's framing doubtful, or nothing: a
// Transfer-Encoding other than exactly "chunked", Transfer-Encoding beside
// Content-Length, Content-Lengths that differ, or more than one
// Authorization or Vondrel-If-Version. Such a request is answered 400 and its connection closed,
// so that nothing after it (a body another reader would frame otherwise) is
// read as a request.
std::optional<std::string_view> framing_fault(const Request& request);

enum class BodyOutcome {
  complete,     // the whole body has been read (or there was none)
  left_unread,  // not read: the answer goes out without it and closes the connection
  ended,        // the connection is over: the body was refused (413, 400) or the client is gone
};

// Reads the body of the request whose header `parser` holds, as `plan`
// needs it. A request the plan answers at once (Action::answer) has its
// body read only when it declares at most 64 KiB, to keep the connection;
// any other body is left unread. Every other action gets its body, after a
// "100 Continue" when the client asks for one. The body is bounded by the
// parser's limit (413) and in time: body-timeout, plus a second for every
// body-min-rate bytes that have arrived; a slower body ends the connection
// without an answer.
template <class Stream>
boost::asio::awaitable<BodyOutcome> read_request_body(
    Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
    const RequestPlan& plan, Connection& connection, std::chrono::steady_clock::time_point started);

}  // namespace vondrel
