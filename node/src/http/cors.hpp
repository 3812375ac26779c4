// Cross-origin rules for the /api paths: exactly the configured page
// origins may read answers and send the client's headers.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vondrel {

class CorsPolicy {
 public:
  // `allowed_origins` are compared byte for byte with a request's Origin.
  explicit CorsPolicy(std::vector<std::string> allowed_origins);

  bool allows(std::string_view origin) const;

  // For any answer on an /api path: adds "Vary: Origin" and, when the
  // request's Origin is allowed, Access-Control-Allow-Origin naming it and
  // Access-Control-Expose-Headers naming Vondrel-Record-Version, so that
  // the page can read the record's version. A
  // request from another origin gets no CORS headers, so a browser keeps the
  // answer from that page; a request without Origin is unaffected.
  void add_response_headers(const boost::beast::http::fields& request,
                            boost::beast::http::fields& response) const;

  // For a preflight (OPTIONS with Access-Control-Request-Method) from an
  // allowed origin: adds the allow headers (methods GET, POST, OPTIONS;
  // headers Authorization, Content-Type, Accept, Vondrel-If-Version) and
  // returns true. Adds
  // nothing and returns false for any other origin.
  bool add_preflight_headers(const boost::beast::http::fields& request,
                             boost::beast::http::fields& response) const;

 private:
  std::vector<std::string> allowed_origins_;
};

}  // namespace vondrel
