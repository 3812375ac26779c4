#pragma once

// How a request of the HTTP bridge is put on a libcurl easy handle: the
// header lines sent, the method and body, and the options every request of
// the bridge shares (one fresh connection per request, no redirect followed by
// libcurl, cookies, proxies, TLS against the bridge's roots only).

#include <curl/curl.h>

#include <string_view>

#include "http/bridge_request.hpp"
#include "http/transfer.hpp"
#include "http/trusted_roots.hpp"
#include "web/url.hpp"

namespace vondrel {

// What every request of one bridge is set up with. The pointers must outlive
// every easy handle set up with them.
struct CurlRequestSetup {
  std::string_view product_token;               // the user-agent of a request whose page set none
  CURLSH* cookie_share = nullptr;               // the cookie jar's share handle
  const TrustedRoots* trusted_roots = nullptr;  // every TLS connection verifies against these
};

// Makes `transfer.easy` and sets it up for `request` to `transfer.url`:
// `headers` are the page's headers, already checked and trimmed; the bridge
// adds what it decides (user-agent, origin when `page_origin` is not empty,
// accept) and keeps libcurl from adding its own. `target` is `transfer.url`
// parsed, for the choice of proxy. libcurl's callbacks go to
// Transfer::on_header and Transfer::on_body. False when libcurl refuses
// any of it; the transfer must then not be sent.
bool set_up_curl_request(Transfer& transfer, const BridgeRequest& request,
                         const HeaderList& headers, std::string_view page_origin,
                         const ParsedUrl& target, const CurlRequestSetup& setup);

}  // namespace vondrel
