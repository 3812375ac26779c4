// One client connection: read a request, route it, answer, and again while
// the connection is kept alive. Every read and write has a timeout.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection_registry.hpp"
#include "node_services.hpp"

namespace vondrel {

// Serves the accepted `socket` until the client closes it, a timeout passes,
// or the node stops. Must be spawned on the socket's own strand (the
// socket's executor). With `tls`, the TLS handshake comes first. `services`,
// `registry` and `tls` must outlive the coroutine.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, NodeServices& services,
                                              ConnectionRegistry& registry, boost::asio::ssl::context* tls);

}  // namespace vondrel
