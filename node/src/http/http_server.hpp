// The listening socket and its accept loop. Each accepted connection runs
// as its own coroutine on one of the node's event loops (round robin), each
// an io_context run by one thread of its own, so a connection's handlers
// never run concurrently and need no strand.
//
// A connection over the limits (in all, per client address) is refused at
// once: over plain HTTP with a minimal 503 written without waiting, then
// closed; over TLS closed. Refusals and failed accepts (out of descriptors)
// are logged once per burst; failed accepts back off instead of spinning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <vector>

#include "base/burst_log.hpp"
#include "cli/server_config.hpp"
#include "common/status.hpp"
#include "http/connection_registry.hpp"
#include "http/node_services.hpp"
#include "limits/connection_admission.hpp"

namespace vondrel {

// Opens `acceptor` on `address` and listens; returns the bound endpoint
// (the real port when port 0 was asked for).
Result<boost::asio::ip::tcp::endpoint> bind_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                                     const ListenAddress& address);

class HttpServer {
 public:
  // The acceptor runs on `io`; connections on `loops` (not empty; each run
  // by exactly one thread). `services`, the loops and `tls` (null for plain
  // HTTP) must outlive the server. At most `max_connections` are open at
  // once (the setting, or less when the descriptor limit allows fewer).
  HttpServer(boost::asio::io_context& io, std::vector<boost::asio::io_context*> loops,
             NodeServices& services, boost::asio::ssl::context* tls, std::size_t max_connections);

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
  // Turns away `socket`, accepted over the limits for `refusal`.
  void refuse(boost::asio::ip::tcp::socket& socket, ConnectionAdmission::Refusal refusal);

  const std::vector<boost::asio::io_context*> loops_;
  std::size_t next_loop_ = 0;  // on acceptor_strand_
  NodeServices& services_;
  boost::asio::ssl::context* tls_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptor_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionRegistry registry_;
  ConnectionAdmission admission_;
  BurstLog refusals_log_;       // on acceptor_strand_
  BurstLog accept_errors_log_;  // on acceptor_strand_
};

}  // namespace vondrel
