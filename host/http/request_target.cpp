/*
 * Decides where a request may go, first for a URL as given and then for each redirect answer. A
 * location is made absolute against the answering URL and passes the same scheme and allow-list
 * gate as a first URL; only then are the next method and body chosen. Nothing is kept between
 * calls, so counting hops is left to the caller.
 */
#include "http/request_target.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/ascii.hpp"

namespace vondrel {
namespace {

// `reference` resolved against `base` as a browser resolves a location:
// absolute, scheme-relative, path-absolute or relative. Empty when libcurl's
// URL parser takes neither.
std::string resolve(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // The order matters: libcurl resolves a relative URL against the one the handle already holds.
  // With a base path of /x/y, the reference z gives /x/z.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  // Rejecting a colon at position 0 also keeps front() below off an empty view. Text such as
  // "localhost:8080" does yield a scheme, "localhost", which admit_url then reports as
  // unsupported.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return {};
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

Result<ParsedUrl> admit_url(std::string_view url, const UrlAllowList& allowed) {
  std::string scheme = url_scheme(url);
  // An empty scheme passes here so that it gets the "not allowed" error below.
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return Error{"scheme " + scheme + " not supported"};
  }
  std::optional<ParsedUrl> parsed = parse_absolute_url(url);
  if (scheme.empty() || !parsed || !allowed.allows(*parsed)) {
    return Error{"url not allowed on the configured scope: " + std::string(url)};
  }
  parsed->fragment.reset();
  return std::move(*parsed);
}

bool is_redirect_status(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<RedirectHop> next_redirect_hop(const ParsedUrl& from, uint16_t status,
                                      std::string_view location, std::string_view method,
                                      bool has_body, const UrlAllowList& allowed) {
  std::string resolved = resolve(from.serialize(), std::string(location));
  if (resolved.empty()) {
    return Error{"url not allowed on the configured scope: " + std::string(location)};
  }
  Result<ParsedUrl> target = admit_url(resolved, allowed);
  if (!target) return target.error();

  RedirectHop hop;
  hop.target = std::move(target).value();
  const std::string url = hop.target.serialize();
  // Being on the allow list is not enough: an admitted http target is still refused after https,
  // while http to https passes.
  if (from.scheme == "https" && hop.target.scheme != "https") {
    return Error{"redirect from https to http not allowed: " + url};
  }
  hop.same_origin = same_origin(from, hop.target);

  auto is = [method](std::string_view name) { return equals_ignoring_ascii_case(method, name); };
  // A 302 to a POST becomes a GET without its body, but a 302 to a PUT keeps both, so the
  // cross-origin check below applies to it too.
  const bool to_get = (status == 303 && !is("GET") && !is("HEAD")) ||
                      ((status == 301 || status == 302) && is("POST"));
  hop.method = to_get ? "GET" : std::string(method);
  hop.keeps_body = has_body && !to_get;
  if (hop.keeps_body && !hop.same_origin) {
    return Error{"redirect of a request body to another origin not allowed: " + url};
  }
  return hop;
}

}  // namespace vondrel
