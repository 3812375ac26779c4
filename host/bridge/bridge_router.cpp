/*
 * Takes a page's call from JSON text to an answer. BridgeRouter::handle parses the message, has
 * the permission table judge it, and only then passes a granted call to the route for its group,
 * which checks the arguments and reaches the service. Services that finish later get a callback
 * holding its own copy of the reply, since the parsed message is gone once handle returns.
 */
#include "bridge/bridge_router.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <cstdio>
#include <string>

#include "bridge/http_routes.hpp"
#include "bridge/open_pattern.hpp"
#include "bridge/operations.hpp"

namespace vondrel {
namespace {

namespace json = boost::json;

// The notice is a view without a guaranteed terminating NUL, so its length is passed as the
// precision.
void drop(const BridgeReply& reply, std::string_view notice) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(notice.size()), notice.data());
  std::fflush(stderr);
  reply({BridgeAnswer::Kind::kDropped, {}});
}

// Null stands for both an absent member and one that is not a string, so callers need one test.
const json::string* string_member(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  return member ? member->if_string() : nullptr;
}

std::string open_refusal() {
  return "Scoped command argument at position 0 was found, but failed regex validation " +
         std::string(kOpenPattern);
}

// The label is checked before the operation, so an unknown operation on a missing window reports
// the missing window.
void route_window(std::string_view op, const json::object& args, WindowControls& windows,
                  const BridgeReply& reply) {
  const json::string* label = string_member(args, "label");
  if (!label)
    return reply(BridgeAnswer::error(std::string(op) + ": the call names no window label"));
  if (!windows.has_window(*label)) {
    return reply(
        BridgeAnswer::error("window not found: " + std::string(label->data(), label->size())));
  }
  // The one operation here with a result of its own; the others share the null answer at the end.
  if (op == operation::kWindowIsMaximized)
    return reply(BridgeAnswer::value(windows.is_maximized(*label)));
  if (op == operation::kWindowMinimize)
    windows.minimize(*label);
  else if (op == operation::kWindowMaximize)
    windows.maximize(*label);
  else if (op == operation::kWindowUnmaximize)
    windows.unmaximize(*label);
  else if (op == operation::kWindowClose)
    windows.close(*label);
  else if (op == operation::kWindowStartDragging)
    windows.start_dragging(*label);
  else if (op == operation::kWindowToggleMaximize)
    windows.toggle_maximize(*label);
  else
    return reply(BridgeAnswer::error("unknown window operation " + std::string(op)));
  reply(BridgeAnswer::value(nullptr));
}

void route_open(const json::object& args, LinkLauncher& opener, const BridgeReply& reply) {
  const json::string* path = string_member(args, "path");
  if (!path) return reply(BridgeAnswer::error("open: the call names no address"));
  // A null "with" counts as not given; any other value, whatever its type, is refused.
  if (const json::value* with = args.if_contains("with"); with && !with->is_null()) {
    return reply(BridgeAnswer::error("open: opening with a named program is not allowed"));
  }
  std::string address(path->data(), path->size());
  if (!matches_open_pattern(address)) return reply(BridgeAnswer::error(open_refusal()));
  // `reply` is captured by copy because the launcher may call back after this function, and the
  // reference it was given, are gone.
  opener.launch(address, [reply](Status launched) {
    if (launched)
      reply(BridgeAnswer::value(nullptr));
    else
      reply(BridgeAnswer::error("Scoped shell IO error: " + launched.error().message));
  });
}

// The longest token the page may have kept. The tokens of three node slots
// joined take a few hundred bytes; a secret store is no place for megabytes.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

//   token:remember {token} → null
//   token:recall   {}      → the kept token, or null
//   token:forget   {}      → null
// The store's errors reach the page as they are; none of them holds the token.
void route_token(std::string_view op, const json::object& args, TokenStore& tokens,
                 const BridgeReply& reply) {
  auto answer_status = [reply](Status done) {
    reply(done ? BridgeAnswer::value(nullptr) : BridgeAnswer::error(done.error().message));
  };
  if (op == operation::kTokenRecall) {
    return tokens.recall([reply](Result<std::optional<std::string>> kept) {
      if (!kept) return reply(BridgeAnswer::error(kept.error().message));
      // Two levels: the outer result says whether the store answered, the inner optional whether
      // it held a token. Nothing kept is a success and reaches the page as null.
      if (!kept.value()) return reply(BridgeAnswer::value(nullptr));
      reply(BridgeAnswer::value(json::string(*kept.value())));
    });
  }
  if (op == operation::kTokenForget) return tokens.forget(answer_status);
  if (op != operation::kTokenRemember) {
    return reply(BridgeAnswer::error("unknown token operation " + std::string(op)));
  }
  const json::string* token = string_member(args, "token");
  if (!token || token->empty()) {
    return reply(BridgeAnswer::error("token:remember: the call names no token"));
  }
  // The size is in bytes and the limit itself is allowed: 8192 bytes pass, 8193 do not.
  if (token->size() > kMaxTokenBytes) {
    return reply(BridgeAnswer::error("token:remember: the token is longer than " +
                                     std::to_string(kMaxTokenBytes) + " bytes"));
  }
  // JSON can carry a NUL as an escape, and TokenStore::remember requires a token without one. The
  // view searches the full length rather than stopping there.
  if (std::string_view(*token).find('\0') != std::string_view::npos) {
    return reply(BridgeAnswer::error("token:remember: the token holds a NUL character"));
  }
  tokens.remember(std::string(token->data(), token->size()), answer_status);
}

}  // namespace

// A null pointer passed as `result` becomes the JSON text "null", which is how operations without
// a result report success.
BridgeAnswer BridgeAnswer::value(const json::value& result) {
  return {Kind::kValue, json::serialize(result)};
}

BridgeRouter::BridgeRouter(const PermissionTable& table, std::string process_key,
                           BridgeServices services)
    : table_(table), key_(std::move(process_key)), services_(std::move(services)) {}

void BridgeRouter::handle(std::string_view window_label, std::string_view page_url,
                          std::string_view message, BridgeReply reply) {
  boost::system::error_code parse_error;
  json::value parsed = json::parse(message, parse_error);
  // A parse failure or a message that is not an object leaves `call` null, and with it
  // `operation`. The single test below therefore covers both, and `call` can be dereferenced after
  // it.
  const json::object* call = parse_error ? nullptr : parsed.if_object();
  const json::string* operation = call ? string_member(*call, "operation") : nullptr;
  const json::string* key = call ? string_member(*call, "key") : nullptr;
  if (!operation) return drop(reply, "bridge call dropped: it is not a bridge call");

  // The check comes before any argument is read or service reached. A missing or non-string key
  // goes in as an empty view for the table to judge.
  CheckResult verdict = table_.check({.operation = *operation,
                                      .window_label = window_label,
                                      .page_url = page_url,
                                      .key = key ? std::string_view(*key) : std::string_view{}},
                                     key_);
  // A dropped call leaves its message on standard error only, while a refused one sends it to the
  // page.
  if (verdict.verdict == Verdict::kDropped) return drop(reply, verdict.message);
  if (verdict.verdict == Verdict::kRefused) return reply(BridgeAnswer::error(verdict.message));

  // Static because `args` is a reference that may bind to it. Missing or non-object arguments are
  // treated as empty, so each route reports what it lacks.
  static const json::object kNoArgs;
  const json::value* args_value = call->if_contains("args");
  const json::object& args =
      args_value && args_value->is_object() ? args_value->get_object() : kNoArgs;
  // `op` and `args` point into `parsed` and are valid only until handle returns; a callback that
  // runs later must copy what it needs.
  std::string_view op = *operation;
  std::string_view group = operation::group_of(op);
  // Without a window service the call falls through to the closing "not offered" answer; the same
  // holds for the opener.
  if (group == "window" && services_.windows)
    return route_window(op, args, *services_.windows, reply);
  if (op == operation::kOpenerOpen && services_.opener)
    return route_open(args, *services_.opener, reply);
  if (group == "token") {
    if (!services_.tokens) {
      return reply(BridgeAnswer::error(std::string(op) + ": no secret store is available"));
    }
    return route_token(op, args, *services_.tokens, reply);
  }
  if (group == "http") {
    // The allow list comes from the verdict, so the HTTP route works with the scope the check
    // returned for this call.
    return route_http_call(op, args, verdict.scope, serialized_origin(page_url), services_, reply);
  }
  reply(BridgeAnswer::error(std::string(op) + " is not offered by this host"));
}

std::string serialized_origin(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::size_t end = url.find_first_of("/?#", colon + 3);
  std::string_view authority =
      url.substr(colon + 3, end == std::string_view::npos ? url.size() : end - colon - 3);
  // The authority has already been cut at the first "/", "?" or "#", so an "@" in the path or
  // query cannot be taken for the end of the user part.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string origin(url.substr(0, colon + 3));
  origin.append(authority);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

}  // namespace vondrel
