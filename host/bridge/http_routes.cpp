#include "bridge/http_routes.hpp"

#include <boost/json.hpp>

#include <cmath>

#include "bridge/operations.hpp"
#include "common/base64.hpp"
#include "common/status.hpp"
#include "http/http_bridge.hpp"

namespace vondrel {
namespace {

namespace json = boost::json;

// A handle (member "rid") or a tag ("tag") as the page holds it: a
// non-negative integer. The page's numbers are doubles, so a whole double
// below 2^64 names one too (-0 names 0); fractions, negatives, 2^64 and above
// and infinities name none.
std::optional<uint64_t> number_of(const json::object& args, std::string_view name) {
  const json::value* rid = args.if_contains(name);
  if (!rid) return std::nullopt;
  if (const auto* u = rid->if_uint64()) return *u;
  if (const auto* i = rid->if_int64(); i && *i >= 0) return static_cast<uint64_t>(*i);
  if (const auto* d = rid->if_double()) {
    // The range is checked before converting: converting a double that does
    // not fit is undefined. NaN fails the first comparison.
    constexpr double kPastLargest = 0x1p64;
    if (*d >= 0 && *d < kPastLargest && std::trunc(*d) == *d) return static_cast<uint64_t>(*d);
  }
  return std::nullopt;
}

std::string text_of(const json::string& s) { return {s.data(), s.size()}; }

// {method, url, headers: [[name, value], ...], body: base64 or null}
Result<BridgeRequest> request_of(const json::object& args) {
  BridgeRequest request;
  const json::value* method = args.if_contains("method");
  const json::value* url = args.if_contains("url");
  if (!method || !method->is_string() || !url || !url->is_string()) {
    return Error{"the request names no method or URL"};
  }
  request.method = text_of(method->get_string());
  request.url = text_of(url->get_string());
  if (const json::value* headers = args.if_contains("headers"); headers && !headers->is_null()) {
    const json::array* list = headers->if_array();
    if (!list) return Error{"the request's headers are not a list of pairs"};
    for (const json::value& pair : *list) {
      const json::array* p = pair.if_array();
      if (!p || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_string()) {
        return Error{"the request's headers are not a list of pairs"};
      }
      request.headers.emplace_back(text_of((*p)[0].get_string()), text_of((*p)[1].get_string()));
    }
  }
  if (const json::value* body = args.if_contains("body"); body && !body->is_null()) {
    std::optional<std::string> bytes =
        body->is_string() ? base64_decode(body->get_string()) : std::nullopt;
    if (!bytes) return Error{"the request's body is not base64"};
    if (!bytes->empty()) request.body = std::move(*bytes);
  }
  return request;
}

// The most bytes one pull hands out, and the largest body that may come
// with the head.
constexpr std::size_t kMaxChunkBytes = std::size_t{4} << 20;

// A byte count the page asks for: `name` of `args` when it is a number of at
// least 1 (a fraction counts whole bytes), at most kMaxChunkBytes; else
// `otherwise`.
std::size_t byte_count(const json::object& args, std::string_view name, std::size_t otherwise) {
  if (const json::value* given = args.if_contains(name); given && given->is_number()) {
    double wanted = given->to_number<double>();
    if (wanted >= static_cast<double>(kMaxChunkBytes)) return kMaxChunkBytes;
    if (wanted >= 1) return static_cast<std::size_t>(wanted);
  }
  return otherwise;
}

// {status, statusText, url, headers: [[name, value], ...], rid}, and when
// the whole body came with the head, "body": base64 and "end": true as a
// read's last chunk gives them.
std::string head_json(const ResponseHead& head) {
  json::array headers;
  for (const auto& [name, text] : head.headers) headers.push_back(json::array{name, text});
  std::string text = json::serialize(json::object{{"status", head.status},
                                                  {"statusText", head.status_text},
                                                  {"url", head.url},
                                                  {"headers", std::move(headers)},
                                                  {"rid", head.response_handle}});
  if (head.whole_body) {
    // Written directly, as chunk_json does.
    text.pop_back();  // the object's closing brace
    text.reserve(text.size() + (head.whole_body->size() + 2) / 3 * 4 + 24);
    text += ",\"body\":\"";
    base64_append(text, *head.whole_body);
    text += "\",\"end\":true}";
  }
  return text;
}

// {"data": base64, "end": bool}, written directly: base64 needs no
// escaping, and a general JSON writer spends longer scanning a megabyte of it
// than encoding it.
std::string chunk_json(const BodyChunk& chunk) {
  std::string text = "{\"data\":\"";
  text.reserve(text.size() + (chunk.bytes.size() + 2) / 3 * 4 + 20);
  base64_append(text, chunk.bytes);
  text += chunk.end ? "\",\"end\":true}" : "\",\"end\":false}";
  return text;
}

}  // namespace

void route_http_call(std::string_view op, const json::object& args, const UrlAllowList& scope,
                     const std::string& page_origin, const BridgeServices& services,
                     const BridgeReply& reply) {
  HttpBridge* http = services.http;
  if (!http)
    return reply(BridgeAnswer::error(std::string(op) + ": the HTTP bridge is not available"));

  if (op == operation::kHttpFetchCreate) {
    Result<BridgeRequest> request = request_of(args);
    if (!request) return reply(BridgeAnswer::error(request.error().message));
    Result<uint64_t> created = http->create(*request, scope, page_origin);
    return reply(created ? BridgeAnswer::value(created.value())
                         : BridgeAnswer::error(created.error().message));
  }

  // The bridge answers on its worker thread; the page is answered on the
  // window's.
  auto post = services.post_to_window_thread;
  auto answer_head = [reply, post](Result<ResponseHead> result) {
    BridgeAnswer answer = result
                              ? BridgeAnswer{BridgeAnswer::Kind::kValue, head_json(result.value())}
                              : BridgeAnswer::error(result.error().message);
    post([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  };
  // "withBody": the largest whole body that may come with the head; none
  // when it is not given.
  const std::size_t whole_body_limit = byte_count(args, "withBody", 0);
  if (op == operation::kHttpFetchSend && args.contains("request")) {
    // A send that creates its request: {request: {method, url, headers,
    // body}, tag?, withBody?}; a cancel naming the tag reaches it until its
    // head has come.
    const json::object* fields = args.at("request").if_object();
    if (!fields) return reply(BridgeAnswer::error(std::string(op) + ": the request is no object"));
    Result<BridgeRequest> request = request_of(*fields);
    if (!request) return reply(BridgeAnswer::error(request.error().message));
    std::optional<uint64_t> tag = number_of(args, "tag");
    if (!tag && args.contains("tag")) {
      return reply(BridgeAnswer::error(std::string(op) + ": the tag is no handle number"));
    }
    Result<uint64_t> created = http->create_and_send(*request, scope, page_origin, tag,
                                                     std::move(answer_head), whole_body_limit);
    if (!created) reply(BridgeAnswer::error(created.error().message));
    return;
  }
  if (op == operation::kHttpFetchCancel && args.contains("tag")) {
    if (std::optional<uint64_t> tag = number_of(args, "tag")) http->cancel_tag(*tag);
    return reply(BridgeAnswer::value(nullptr));
  }

  std::optional<uint64_t> handle = number_of(args, "rid");
  if (!handle) return reply(BridgeAnswer::error(std::string(op) + ": the call names no handle"));
  if (op == operation::kHttpFetchSend) {
    http->send(*handle, std::move(answer_head), whole_body_limit);
  } else if (op == operation::kHttpFetchReadBody) {
    const std::size_t max_bytes = byte_count(args, "max", kMaxChunkBytes);
    http->read_body(*handle, max_bytes, [reply, post](Result<BodyChunk> result) {
      BridgeAnswer answer =
          result ? BridgeAnswer{BridgeAnswer::Kind::kValue, chunk_json(result.value())}
                 : BridgeAnswer::error(result.error().message);
      post([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    });
  } else if (op == operation::kHttpFetchCancel) {
    http->cancel(*handle);
    reply(BridgeAnswer::value(nullptr));
  } else {
    reply(BridgeAnswer::error("unknown HTTP bridge operation " + std::string(op)));
  }
}

}  // namespace vondrel
