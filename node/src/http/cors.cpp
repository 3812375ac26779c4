#include "http/cors.hpp"

#include <algorithm>
#include <string>

#include "api/record_version.hpp"
#include "common/ascii.hpp"

namespace vondrel {

namespace http = boost::beast::http;

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins)
    : allowed_origins_(std::move(allowed_origins)) {}

bool CorsPolicy::allows(std::string_view origin) const {
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
         allowed_origins_.end();
}

void CorsPolicy::add_response_headers(const http::fields& request, http::fields& response) const {
  response.set(http::field::vary, "Origin");
  const auto origin = request.find(http::field::origin);
  if (origin != request.end() && allows(origin->value())) {
    response.set(http::field::access_control_allow_origin, origin->value());
    response.set(http::field::access_control_expose_headers, kRecordVersionHeader);
  }
}

bool CorsPolicy::add_preflight_headers(const http::fields& request, http::fields& response) const {
  add_response_headers(request, response);
  const auto origin = request.find(http::field::origin);
  if (origin == request.end() || !allows(origin->value())) return false;
  response.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  response.set(http::field::access_control_allow_headers,
               "Authorization, Content-Type, Accept, " + std::string(kIfVersionHeader));
  response.set(http::field::access_control_max_age, "600");
  // A page on a public address reaching a node on a private one asks first.
  const auto private_network = request.find("Access-Control-Request-Private-Network");
  if (private_network != request.end() &&
      equals_ignoring_ascii_case(private_network->value(), "true")) {
    response.set("Access-Control-Allow-Private-Network", "true");
  }
  return true;
}

}  // namespace vondrel
