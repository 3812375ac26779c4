#include "api/api_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/record_version.hpp"
#include "auth/token.hpp"
#include "base/text_encoding.hpp"
#include "common/ascii.hpp"
#include "common/percent_encoding.hpp"

namespace vondrel {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kApiPrefix = "/api/";

struct Target {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};

Target split_target(std::string_view target) {
  Target t;
  t.path = target_path(target);
  if (const auto mark = target.find('?'); mark != std::string_view::npos) {
    t.query = target.substr(mark + 1);
    t.has_query = true;
  }
  return t;
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The value of `name` in a form-encoded query; nullopt when absent. An error
// when the query is not well-formed or names `name` twice.
Result<std::optional<std::string>> query_parameter(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto key = percent_decode(pair.substr(0, equals), true);
    if (!key) return Error{"malformed query string"};
    if (*key != name) continue;
    const auto value = percent_decode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (!value) return Error{"malformed query string"};
    if (found) return Error{std::string(name) + " given more than once"};
    found = *value;
  }
  return found;
}

void set_common_headers(Response& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
}

Response plain_answer(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  set_common_headers(response);
  return response;
}

RequestPlan answer(Route route, Response response) {
  RequestPlan plan;
  plan.action = Action::answer;
  plan.route = route;
  plan.response = std::move(response);
  return plan;
}

RequestPlan method_not_allowed(const Request& request, Route route, std::string_view allow,
                               const NodeServices& services) {
  Response response = error_response(request, 405, "method not allowed", services);
  response.set(http::field::allow, allow);
  return answer(route, std::move(response));
}

Response unauthorized(const Request& request, std::string_view message, bool token_given,
                      const NodeServices& services) {
  Response response = error_response(request, 401, message, services);
  response.set(http::field::www_authenticate,
               token_given ? "Bearer error=\"invalid_token\"" : "Bearer");
  return response;
}

// The bearer token of the request, or an error answer.
Result<std::string> authenticate(const Request& request, const NodeServices& services) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return Error{"missing bearer token"};
  std::string_view value = trim_blanks(header->value());
  const auto space = value.find(' ');
  if (space == std::string_view::npos ||
      !equals_ignoring_ascii_case(value.substr(0, space), "Bearer")) {
    return Error{"Authorization must be `Bearer <token>`"};
  }
  const std::string_view token = trim_blanks(value.substr(space + 1));
  auto claims = services.tokens.check(token, unix_seconds_now());
  if (!claims) return claims.error();
  return std::move(claims->account);
}

// The records of a listen request's `recordIds` list: each id checked as a
// recordId is and without line breaks (an event names it on a line of its
// own), duplicates dropped. An error message when the list is not acceptable.
Result<std::vector<std::string>> listen_record_ids(std::string_view list,
                                                   const ServerConfig& config) {
  if (list.empty()) return Error{"recordIds is empty"};
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (std::size_t start = 0;;) {
    const auto comma = list.find(',', start);
    const std::string_view id = list.substr(start, comma - start);
    if (id.empty()) return Error{"recordIds holds an empty record id"};
    if (Status st = check_record_id(id, config.max_record_id_bytes); !st)
      return Error{"recordIds: " + st.error().message};
    if (id.find_first_of("\r\n") != std::string_view::npos)
      return Error{"recordIds: a record id with a line break cannot be followed in a list"};
    if (seen.insert(id).second) {
      if (seen.size() > config.max_records_per_listen) {
        return Error{"recordIds names more than " + std::to_string(config.max_records_per_listen) +
                     " records (--max-records-per-listen)"};
      }
      ids.emplace_back(id);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

bool is_json_content_type(std::string_view value) {
  const auto semicolon = value.find(';');
  return equals_ignoring_ascii_case(trim_blanks(value.substr(0, semicolon)), "application/json");
}

RequestPlan plan_api(const Request& request, const Target& target, NodeServices& services) {
  const std::string_view name = target.path.substr(kApiPrefix.size());
  Route route = Route::unknown;
  Action action = Action::answer;
  http::verb method = http::verb::get;
  if (name == "getcurrent") {
    route = Route::get_current;
    action = Action::get_current;
  } else if (name == "hereyouare") {
    route = Route::store;
    action = Action::store;
    method = http::verb::post;
  } else if (name == "listen") {
    route = Route::listen;
    action = Action::listen;
  } else {
    return answer(Route::unknown, error_response(request, 404, "no such path", services));
  }

  if (request.method() == http::verb::options) {
    Response response = plain_answer(request, http::status::no_content);
    const bool preflight =
        request.find(http::field::access_control_request_method) != request.end();
    if (preflight && !services.cors.add_preflight_headers(request, response)) {
      // Not an admitted origin: no CORS headers, so the browser refuses.
      return answer(Route::preflight, error_response(request, 403, "origin not allowed", services));
    }
    if (!preflight) services.cors.add_response_headers(request, response);
    response.set(http::field::allow, method == http::verb::post ? "POST, OPTIONS" : "GET, OPTIONS");
    return answer(Route::preflight, std::move(response));
  }
  if (request.method() != method) {
    return method_not_allowed(
        request, route, method == http::verb::post ? "POST, OPTIONS" : "GET, OPTIONS", services);
  }

  auto account = authenticate(request, services);
  if (!account) {
    const bool token_given = request.find(http::field::authorization) != request.end();
    return answer(route, unauthorized(request, account.error().message, token_given, services));
  }

  auto record_id = query_parameter(target.query, "recordId");
  if (!record_id)
    return answer(route, error_response(request, 400, record_id.error().message, services));
  if (action == Action::listen) {
    auto list = query_parameter(target.query, "recordIds");
    if (!list) return answer(route, error_response(request, 400, list.error().message, services));
    if (list->has_value()) {
      if (record_id->has_value()) {
        return answer(
            route, error_response(request, 400, "give recordId or recordIds, not both", services));
      }
      auto ids = listen_record_ids(**list, services.config);
      if (!ids) return answer(route, error_response(request, 400, ids.error().message, services));
      RequestPlan plan;
      plan.action = action;
      plan.route = route;
      plan.keys.reserve(ids->size());
      for (const auto& id : *ids) plan.keys.push_back(record_key_for(*account, id));
      plan.record_ids = std::move(*ids);
      plan.account = std::move(*account);
      return plan;
    }
  }
  if (!record_id->has_value())
    return answer(route, error_response(request, 400, "recordId is required", services));
  if (Status st = check_record_id(**record_id, services.config.max_record_id_bytes); !st) {
    return answer(route, error_response(request, 400, st.error().message, services));
  }

  std::optional<std::int64_t> before;
  if (action == Action::get_current) {
    auto value = query_parameter(target.query, kBeforeParameter);
    if (!value) return answer(route, error_response(request, 400, value.error().message, services));
    if (value->has_value()) {
      auto version = parse_before_version(**value);
      if (!version)
        return answer(route, error_response(request, 400, version.error().message, services));
      before = *version;
    }
  }

  std::optional<std::int64_t> expected_version;
  if (action == Action::store) {
    const auto content_type = request.find(http::field::content_type);
    if (content_type != request.end() && !is_json_content_type(content_type->value())) {
      return answer(
          route, error_response(request, 415, "Content-Type must be application/json", services));
    }
    // At most one: framing_fault() has refused a request with several.
    if (const auto if_version = request.find(kIfVersionHeader); if_version != request.end()) {
      auto version = parse_if_version(if_version->value());
      if (!version)
        return answer(route, error_response(request, 400, version.error().message, services));
      expected_version = *version;
    }
  }

  RequestPlan plan;
  plan.action = action;
  plan.route = route;
  plan.expected_version = expected_version;
  plan.before = before;
  plan.key = record_key_for(*account, **record_id);
  plan.account = std::move(*account);
  return plan;
}

RequestPlan plan_app(const Request& request, const Target& target, NodeServices& services) {
  if (services.app == nullptr)
    return answer(Route::unknown, error_response(request, 404, "no such path", services));
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return method_not_allowed(request, Route::app, "GET, HEAD", services);
  }
  if (target.path == "/app") {
    // The page's relative links need the trailing slash.
    Response response = plain_answer(request, http::status::moved_permanently);
    std::string location = "/app/";
    if (target.has_query) location += "?" + std::string(target.query);
    response.set(http::field::location, location);
    return answer(Route::app, std::move(response));
  }
  const auto lookup = services.app->find(target.path.substr(std::string_view("/app/").size()));
  switch (lookup.outcome) {
    case AppFolder::Outcome::found: {
      RequestPlan plan;
      plan.action = Action::app_file;
      plan.route = Route::app;
      plan.file = lookup.file;
      plan.content_type = lookup.content_type;
      return plan;
    }
    case AppFolder::Outcome::bad_path:
      return answer(Route::app, error_response(request, 400, "bad path", services));
    case AppFolder::Outcome::not_found:
      break;
  }
  return answer(Route::app, error_response(request, 404, "no such file", services));
}

}  // namespace

std::string_view target_path(std::string_view target) {
  // Absolute form (sent through proxies): drop scheme and authority.
  if (const auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos && target.front() != '/') {
    const auto path_start = target.find('/', scheme_end + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  return target.substr(0, target.find('?'));
}

bool is_api_path(std::string_view target) { return target_path(target).starts_with(kApiPrefix); }

Response json_response(const Request& request, unsigned status, std::string body,
                       const NodeServices& services) {
  Response response{static_cast<http::status>(status), request.version()};
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, "application/json");
  set_common_headers(response);
  if (is_api_path(request.target())) services.cors.add_response_headers(request, response);
  response.body() = std::move(body);
  return response;
}

Response error_response(const Request& request, unsigned status, std::string_view message,
                        const NodeServices& services) {
  return json_response(request, status, json_error(message), services);
}

RequestPlan plan_request(const Request& request, NodeServices& services) {
  const Target target = split_target(request.target());
  if (!target.path.starts_with('/')) {
    return answer(Route::unknown,
                  error_response(request, 400, "malformed request target", services));
  }
  if (target.path.starts_with(kApiPrefix)) return plan_api(request, target, services);
  if (target.path == "/app" || target.path.starts_with("/app/"))
    return plan_app(request, target, services);
  const bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
  if (target.path == "/healthz") {
    if (!readable) return method_not_allowed(request, Route::healthz, "GET, HEAD", services);
    if (!services.store.available()) {
      Response down = error_response(request, 503, "the database is unavailable", services);
      down.set(http::field::retry_after, "1");
      return answer(Route::healthz, std::move(down));
    }
    return answer(Route::healthz, json_response(request, 200, "{\"status\":\"ok\"}", services));
  }
  return answer(Route::unknown, error_response(request, 404, "no such path", services));
}

Response answer_metrics(const Request& request, NodeServices& services) {
  MetricsSample sample;
  sample.open_listen_streams = services.hub.open_streams();
  sample.queued_writes = services.store.queued_writes();
  sample.waiting_body_bytes = services.waiting.bodies.held();
  sample.waiting_answer_bytes = services.waiting.answers.held();
  sample.read_cache_bytes = services.cache.bytes();
  Response response{http::status::ok, request.version()};
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  set_common_headers(response);
  response.body() = services.metrics.render(sample);
  return response;
}

}  // namespace vondrel
