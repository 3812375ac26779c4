#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

namespace vondrel::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void set_timeouts(int fd, int receive_seconds, int send_seconds) {
  timeval receive{receive_seconds, 0}, send{send_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

// The ALPN select callback: records what the client offered and picks
// http/1.1 (the server speaks nothing else).
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
  auto* record = static_cast<std::string*>(arg);
  const unsigned char* chosen = nullptr;
  unsigned char chosen_length = 0;
  for (unsigned int i = 0; i < offered_length;) {
    unsigned char length = offered[i];
    std::string protocol(reinterpret_cast<const char*>(offered + i + 1), length);
    if (!record->empty()) record->push_back(',');
    record->append(protocol);
    if (protocol == "http/1.1") {
      chosen = offered + i + 1;
      chosen_length = length;
    }
    i += 1u + length;
  }
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *out_length = chosen_length;
  return SSL_TLSEXT_ERR_OK;
}

class Connection final : public Exchange {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  const ReceivedRequest& request() const override { return request_; }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool wait_for_close(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (read_some(buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

  long read_some(char* buffer, std::size_t size) {
    return ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
  }

  // Reads the request head and its content-length body; false when the
  // client sent no complete request.
  bool read_request() {
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = read_some(buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t space1 = request_line.find(' ');
    std::size_t space2 = request_line.rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1) return false;
    request_.method = request_line.substr(0, space1);
    request_.target = request_line.substr(space1 + 1, space2 - space1 - 1);
    while (line_end != std::string_view::npos && line_end < head.size()) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request_.headers.emplace_back(lower(line.substr(0, colon)),
                                    std::string(trim(line.substr(colon + 1))));
    }
    std::size_t length = 0;
    if (auto value = request_.value("content-length")) length = std::stoul(*value);
    request_.body = data.substr(head_end + 4);
    while (request_.body.size() < length) {
      long n = read_some(buffer, sizeof buffer);
      if (n <= 0) return false;
      request_.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  ReceivedRequest request_;
};

}  // namespace

std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (key == name) out.push_back(value);
  }
  return out;
}

std::optional<std::string> ReceivedRequest::value(std::string_view name) const {
  std::vector<std::string> all = values(name);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls->certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the TLS identity");
    }
    SSL_CTX_set_alpn_select_cb(
        tls_,
        [](SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned int in_length, void*) {
          return select_alpn(ssl, out, out_length, in, in_length, SSL_get_app_data(ssl));
        },
        nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listen_fd_, 64) ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length)) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&LoopbackServer::accept_loop, this);
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  ::close(listen_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

std::string LoopbackServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return requests_.size() >= count; });
}

std::vector<std::string> LoopbackServer::alpn_offers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alpn_offers_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    set_timeouts(fd, 10, 10);
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back(&LoopbackServer::serve, this, fd);
  }
}

void LoopbackServer::serve(int fd) {
  SSL* ssl = nullptr;
  std::string alpn;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    SSL_set_app_data(ssl, &alpn);  // where select_alpn records the offer
    ready = SSL_accept(ssl) == 1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready) alpn_offers_.push_back(alpn);
  }
  if (ready) {
    Connection connection(fd, ssl);
    if (connection.read_request()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(connection.request());
      }
      arrived_.notify_all();
      handler_(connection);
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
}

uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vondrel::test
