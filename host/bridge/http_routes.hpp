#pragma once

#include <boost/json/object.hpp>

#include <string_view>

#include "bridge/bridge_router.hpp"
#include "web/url_allow_list.hpp"

namespace vondrel {

// Runs a granted call of the HTTP bridge's group: translates its arguments
// to the bridge's operations and their results back to JSON. `scope` holds
// the URL patterns the permission check gathered, compiled; `page_origin` is
// the serialised origin of the calling page.
void route_http_call(std::string_view operation, const boost::json::object& args,
                     const UrlAllowList& scope, const std::string& page_origin,
                     const BridgeServices& services, const BridgeReply& reply);

}  // namespace vondrel
