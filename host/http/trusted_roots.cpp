#include "http/trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <vector>

#include "http/root_certificates.hpp"

namespace vondrel {
namespace {

// Every certificate in `pem`, in order; the caller owns them.
std::vector<X509*> parse_certificates(std::string_view pem) {
  std::vector<X509*> certificates;
  if (pem.empty() || pem.size() > INT_MAX) return certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certificates.push_back(certificate);
  }
  BIO_free(bio);
  // The end of the text leaves a "no start line" error queued; it must not
  // be taken for a failure of a later call on this thread.
  ERR_clear_error();
  return certificates;
}

// The built-in roots, parsed on first use. Kept for the life of the process
// and never freed: OpenSSL may already be shut down when static objects are
// destroyed.
const std::vector<X509*>& built_in_certificates() {
  static const std::vector<X509*>* const certificates =
      new std::vector<X509*>(parse_certificates(kBuiltInRootCertificates));
  return *certificates;
}

}  // namespace

TrustedRoots::TrustedRoots(std::string_view extra_pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return;
  bool ok = true;
  for (X509* certificate : built_in_certificates()) {
    ok = ok && X509_STORE_add_cert(store, certificate) == 1;  // takes its own reference
  }
  std::vector<X509*> extra = parse_certificates(extra_pem);
  for (X509* certificate : extra) {
    ok = ok && X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
  }
  // What libcurl sets on the store it builds when peers are verified: prefer
  // trusted certificates when building the chain, and accept a chain that
  // ends at any certificate of the store, not only at a self-signed one.
  ok =
      ok && X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return;
  }
  store_ = store;
}

TrustedRoots::~TrustedRoots() { X509_STORE_free(store_); }

std::size_t TrustedRoots::size() const {
  if (!store_) return 0;
  std::size_t count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

bool TrustedRoots::install(void* ssl_ctx) const {
  if (!store_ || !ssl_ctx) return false;
  // Takes a reference to the store and frees the context's previous one.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store_);
  return true;
}

}  // namespace vondrel
