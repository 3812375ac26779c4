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
//
//   http:fetch_create     {method, url, headers: [[name, value], ...], body: base64 | null}
//                         → request handle
//   http:fetch_send       {rid, withBody?} or {request: {as fetch_create's}, tag?, withBody?}
//                         → {status, statusText, url, headers, rid}, plus
//                           body: base64 and end: true when the whole body, of
//                           at most withBody bytes, came with the head
//   http:fetch_read_body  {rid, max?} → {data: base64, end}
//   http:fetch_cancel     {rid} or {tag} → null
void route_http_call(std::string_view operation, const boost::json::object& args,
                     const UrlAllowList& scope, const std::string& page_origin,
                     const BridgeServices& services, const BridgeReply& reply);

}  // namespace vondrel
