// The listening socket and its accept loop. Each accepted connection runs
// as its own coroutine on its own strand of the shared io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "connection_registry.hpp"
#include "node_services.hpp"
#include "server_config.hpp"
#include "common/status.hpp"

namespace vondrel {

// Opens `acceptor` on `address` and listens; returns the bound endpoint
// (the real port when port 0 was asked for).
Result<boost::asio::ip::tcp::endpoint> bind_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                                     const ListenAddress& address);

class HttpServer {
 public:
  // `services`, `io` and `tls` (null for plain HTTP) must outlive the server.
  HttpServer(boost::asio::io_context& io, NodeServices& services, boost::asio::ssl::context* tls);

  // Binds and listens on `address`; returns the bound endpoint (the real
  // port when port 0 was asked for).
  Result<boost::asio::ip::tcp::endpoint> bind(const ListenAddress& address);

  // Starts accepting connections. Requires a successful bind().
  void start();

  // Thread-safe. Stops accepting, ends every listen stream, and closes the
  // connections that wait for a request; the others finish their request.
  void begin_stop();

  // Connections still open.
  std::size_t open_connections() const { return registry_.size(); }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  NodeServices& services_;
  boost::asio::ssl::context* tls_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptor_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionRegistry registry_;
};

}  // namespace vondrel
