#include "bridge/http_routes.hpp"

namespace vondrel {

void route_http_call(std::string_view operation, const boost::json::object&, const ScopeValues&,
                     const std::string&, const BridgeServices&, const BridgeReply& reply) {
  reply({BridgeAnswer::Kind::kError, std::string(operation) + ": the HTTP bridge is not available"});
}

}  // namespace vondrel
