#include "http/curl_request_setup.hpp"

#include <climits>
#include <string>

#include "common/ascii.hpp"
#include "http/proxy_environment.hpp"

namespace vondrel {
namespace {

// libcurl's CURLOPT_SSL_CTX_FUNCTION: called on the worker thread for each
// TLS connection (to the server or to an HTTPS proxy) once libcurl has made
// its SSL_CTX, before the handshake (see TrustedRoots::install for what
// libcurl still does to the store afterwards).
CURLcode install_trusted_roots(CURL*, void* ssl_ctx, void* roots) {
  return static_cast<const TrustedRoots*>(roots)->install(ssl_ctx) ? CURLE_OK
                                                                   : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool set_up_curl_request(Transfer& transfer, const BridgeRequest& request,
                         const HeaderList& headers, std::string_view page_origin,
                         const ParsedUrl& target, const CurlRequestSetup& setup) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  transfer.easy = easy;

  // Headers: the page's, then what the bridge adds, then lines that only
  // stop libcurl from adding its own ("Name:" removes a header; "Name;"
  // sends one with an empty value).
  bool has_user_agent = false, has_accept = false, has_range = false, has_content_type = false;
  auto add_line = [&transfer](const std::string& line) {
    transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
  };
  for (const auto& [name, value] : headers) {
    has_user_agent = has_user_agent || equals_ignoring_ascii_case(name, "user-agent");
    has_accept = has_accept || equals_ignoring_ascii_case(name, "accept");
    has_range = has_range || equals_ignoring_ascii_case(name, "range");
    has_content_type = has_content_type || equals_ignoring_ascii_case(name, "content-type");
    add_line(value.empty() ? name + ";" : name + ": " + value);
  }
  const std::string& method = request.method;
  if (!request.body &&
      (equals_ignoring_ascii_case(method, "POST") || equals_ignoring_ascii_case(method, "PUT"))) {
    add_line("content-length: 0");
  }
  if (has_range) add_line("accept-encoding: identity");
  if (!has_user_agent) add_line("user-agent: " + std::string(setup.product_token));
  if (!page_origin.empty()) add_line("origin: " + std::string(page_origin));
  if (!has_accept) add_line("accept: */*");
  add_line("Expect:");
  if (!has_content_type) add_line("Content-Type:");
  if (!transfer.header_list) return false;

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));

  // Method and body.
  if (request.body) {
    transfer.request_body = *request.body;
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer.request_body.size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request_body.data()));
    if (method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method == "GET") {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (method == "POST") {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  // One client per request: a fresh connection, closed afterwards.
  set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  // libcurl follows no redirect: the bridge checks where each one leads
  // against the page's scope and sends the next hop itself.
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  // Bodies pass through as the server coded them.
  set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  // libcurl cannot wait for a connection without a limit; this is 24 days.
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX)));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // The jar's cookies; an empty cookie file name turns the cookie engine on
  // for this handle without reading any file.
  set(curl_easy_setopt(easy, CURLOPT_SHARE, setup.cookie_share));
  set(curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""));

  // Proxies: libcurl reads most of these variables itself but not
  // HTTP_PROXY in upper case, so the choice is made here for every request.
  // An empty proxy makes libcurl connect directly, whatever the environment
  // says: loopback addresses are never proxied.
  ProxyChoice proxy = proxy_from_environment(target.scheme, target.host);
  set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));

  // TLS 1.2 or 1.3 against the bridge's roots only. libcurl is given no CA
  // file, folder or blob (so it reads none of its own or the system's), and
  // the callback puts the bridge's store, parsed once, in each connection's
  // SSL_CTX in place of the empty one libcurl made. libcurl's cache of CA
  // stores is off: no store of its choosing is swapped in later.
  set(curl_easy_setopt(
      easy, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_trusted_roots));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, setup.trusted_roots));
  return ok;
}

}  // namespace vondrel
