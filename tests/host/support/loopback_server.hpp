#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port), plain or TLS,
// for the bridge tests: it records each request as received and lets the
// test's handler write whatever bytes it likes back, in pieces, late, or not
// at all. One request per connection; the connection closes when the handler
// returns. Sockets time out after a few seconds so that no test can hang on
// them.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vondrel::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;                                          // content-length bytes

  // The values of header `name` (lower case), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The only value of `name`; nullopt when absent or repeated.
  std::optional<std::string> value(std::string_view name) const;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const ReceivedRequest& request() const = 0;
  // False once the client has gone.
  virtual bool write(std::string_view bytes) = 0;
  // Blocks until the client closes the connection (true) or `limit` passes.
  virtual bool wait_for_close(std::chrono::milliseconds limit) = 0;
};

struct TlsIdentity {
  std::string certificate_file;  // PEM
  std::string key_file;          // PEM
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Exchange&)>;

  explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackServer();  // closes every connection and joins its threads

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>" or "https://..."

  int connection_count() const { return connections_.load(); }
  std::vector<ReceivedRequest> requests() const;
  // Blocks until `count` requests have arrived; false after 10 seconds.
  bool wait_for_requests(std::size_t count) const;
  // For each TLS connection, the ALPN protocols the client offered, joined by ",".
  std::vector<std::string> alpn_offers() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::string> alpn_offers_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t unused_loopback_port();

}  // namespace vondrel::test
