// One client connection as the steps of a request see it, and the ways an
// answer goes out on it: written with a timeout, counted and logged once,
// and, when the connection cannot go on, followed by a graceful close.
//
// Everything here runs on the connection's event loop. The stream functions are
// defined for PlainStream and TlsStream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/api_routes.hpp"
#include "base/metrics.hpp"
#include "http/connection_registry.hpp"
#include "http/node_services.hpp"
#include "http/streams.hpp"

namespace vondrel {

// How long an answer may make no progress (its reader takes nothing) before
// the connection is dropped and what it held is given back.
inline constexpr std::chrono::seconds kAnswerStallTimeout{15};
// An answer may take this long, and one second more for each
// `body-min-rate` bytes it holds, in all.
inline constexpr std::chrono::seconds kAnswerWriteTimeout{60};

// Everything a connection keeps between requests. Lives as long as the
// connection's coroutine; `services` and `slot` outlive it.
struct Connection {
  NodeServices& services;
  ConnectionSlot& slot;
  std::string remote;  // the peer's address and port, for the log
  boost::asio::ip::address peer;
  bool via_trusted_proxy = false;  // the peer is a trusted reverse proxy
  std::string client;  // the request's forwarded client address, for the log; empty when direct
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
};

// "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) of the socket's peer; "?" once
// it is gone.
std::string describe_remote(const boost::asio::ip::tcp::socket& socket);

// Counts one answered request and writes its request-log line (when those
// are on). `update_events` is logged for listen streams that were opened;
// `incomplete` marks an answer its reader did not take whole (`body_bytes`
// then counts what it took).
void record_request(const Connection& connection, std::string_view method, std::string_view path,
                    Route route, unsigned status, std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started, std::size_t update_events = 0,
                    bool incomplete = false);

// The same for an answer to `request`.
void record_request(const Connection& connection, const Request& request, Route route,
                    unsigned status, std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started, bool incomplete = false);

// Sets the framing headers of `response`: its length, none for 204, and for
// HEAD the length of the body it leaves out (the body is then cleared).
void finish_for_method(const Request& request, Response& response);

// Writes `response`, dropping the connection when it makes no progress for
// kAnswerStallTimeout or takes longer than kAnswerWriteTimeout plus a
// second per `min_rate` bytes; false when it was not written whole.
// `written` (when given) gets the bytes that went out, header included.
template <class Stream, class Body>
boost::asio::awaitable<bool> send(Stream& stream, boost::beast::http::response<Body>& response,
                                  std::size_t min_rate = 4 * 1024, std::size_t* written = nullptr);

// Sends `response` as the answer to `request` and records it (with
// `account`, empty when none). The answer says "close" when `must_close` or
// the node is stopping. Reports whether the connection may serve another
// request.
template <class Stream>
boost::asio::awaitable<bool> send_answer(Stream& stream, Connection& connection,
                                         const Request& request, Response& response, Route route,
                                         std::string_view account, bool must_close,
                                         std::chrono::steady_clock::time_point started);

// Answers `request` with {"error": message} and `status`, as send_answer().
template <class Stream>
boost::asio::awaitable<bool> answer_error(Stream& stream, Connection& connection,
                                          const Request& request, Route route, unsigned status,
                                          std::string_view message,
                                          std::chrono::steady_clock::time_point started,
                                          bool must_close);

// Ends the connection after an answer: stops sending, then reads and drops
// what the client is still sending (bounded in bytes and time), so that the
// client reads the answer instead of a connection reset. Over TLS: the TLS
// shutdown, bounded in time.
boost::asio::awaitable<void> close_gracefully(PlainStream& stream);
boost::asio::awaitable<void> close_gracefully(TlsStream& stream);

}  // namespace vondrel
