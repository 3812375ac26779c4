// One client connection: read a request, plan it, read its body, answer,
// write the answer, and again while the connection is kept alive; an
// accepted listen stream then holds the connection to its end. Every read
// and write has a timeout. The steps and where they live:
//
// Limits (settings): a request header must arrive within header-timeout of
// its first byte (the first request's: of the connection's start); between
// requests a connection waits at most idle-timeout for the next one. After
// max-requests-per-connection requests, or once connection-lifetime has
// passed, the answer says "close" and the connection ends; an idle
// connection is closed when its lifetime ends. A listen stream is not cut by
// the lifetime: it ends when its writes go undelivered (listen_stream).
//
//
//   read    the header, here; refusing one that cannot be read: request_reading
//   plan    plan_request (api_routes): all that the header alone decides
//   body    a store's bytes reserved (record_calls: reserve_store_body), then
//           read_request_body (request_reading): its limit, 100 Continue
//   answer  record_calls (getcurrent, hereyouare), app_file_answer, listen_stream
//   write   client_connection: the answer out, the request log, a graceful close
//
// Threads: every step runs on the connection's event loop (one thread),
// except a large body's check and a database read, which record_calls hands
// to the node's worker threads, and the commit (the store's writer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/connection_registry.hpp"
#include "http/node_services.hpp"
#include "limits/connection_admission.hpp"

namespace vondrel {

// Serves the accepted `socket` until the client closes it, a limit is
// reached, or the node stops; holds `ticket` until then. Must be spawned on
// the socket's executor (its event loop, run by one thread). With `tls`, the TLS
// handshake comes first. `services`, `registry` and `tls` must outlive the
// coroutine.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ConnectionAdmission::Ticket ticket,
                                              bool via_trusted_proxy, NodeServices& services,
                                              ConnectionRegistry& registry,
                                              boost::asio::ssl::context* tls);

}  // namespace vondrel
