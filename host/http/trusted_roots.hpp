#pragma once

// The certificates an HTTPS server (or HTTPS proxy) must chain to, parsed
// once into an OpenSSL certificate store that every TLS connection of a
// bridge verifies against. The store holds the built-in roots (parsed once
// per process) plus any extra PEM certificates given; nothing else is ever
// consulted: no system store, no CA file or folder.

#include <cstddef>
#include <string_view>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vondrel {

class TrustedRoots {
 public:
  // The built-in roots plus the certificates found in `extra_pem` (PEM text,
  // may be empty; whatever does not parse as a certificate is ignored).
  explicit TrustedRoots(std::string_view extra_pem);
  ~TrustedRoots();

  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // How many certificates the store holds (0 when it could not be built).
  std::size_t size() const;

  // Makes `ssl_ctx`, an SSL_CTX*, verify against this store only: the store
  // it had is dropped. The store is shared, not copied (the context holds a
  // reference, so it may outlive this object). No certificate is added to
  // it after construction, but libcurl 7.88 finishes its store set-up after
  // the SSL_CTX callback, on the store the context then has: ours. Given no
  // CA file, folder or blob it loads nothing into it and only sets the two
  // verification flags the constructor already set. That is a write, so a
  // store belongs to one bridge and is used on that bridge's worker thread
  // only. False when there is no store: the connection must not go ahead.
  bool install(void* ssl_ctx) const;

 private:
  x509_store_st* store_ = nullptr;
};

}  // namespace vondrel
