// A request as it arrives on a node's socket: the HTTP parser the node
// reads with (same header and body limits), then plan_request, the node's
// routing, on the parsed header, and the store body once it is complete.
//
// The node runs with a fixed secret, so the seed corpus carries tokens that
// verify and the fuzzer gets past authentication into the record id, the
// query and the body. What must hold:
//   - a request planned for a record came with a token that verifies to
//     the planned account, on the right method, with a valid record id in
//     the right namespace;
//   - a store planned with an expected version came with a
//     Vondrel-If-Version header that spells exactly that version (0..2^53),
//     and one planned without came with none;
//   - a read planned for an older version names one from 1 to 2^53;
//   - a read of a record never stored answers {} at version 0;
//   - a file planned for /app lies inside the app folder;
//   - every answer is well-formed HTTP that reads back with the same status,
//     headers and body (nothing from the request can split it), and an error
//     answer's body is {"error": "…"}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "api/api_routes.hpp"
#include "api/record_calls.hpp"
#include "api/record_version.hpp"
#include "auth/token.hpp"
#include "auth/token_checker.hpp"
#include "common/ascii.hpp"
#include "fuzz_check.hpp"
#include "fuzz_secret.hpp"
#include "http/node_services.hpp"
#include "listen/listen_stream.hpp"
#include "parts_body_checks.hpp"

namespace {

using namespace vondrel;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;  // as the node reads headers
constexpr std::string_view kAllowedOrigin = "http://allowed.example";

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  FUZZ_CHECK(out.good());
}

ServerConfig fuzz_config(const fs::path& folder) {
  ServerConfig config;
  config.listen = {"127.0.0.1", 0};
  config.data_dir = folder / "data";
  config.secret_file = folder / "node.key";
  config.allowed_origins = {std::string(kAllowedOrigin)};
  config.max_body_bytes = 4096;
  config.max_record_id_bytes = 64;
  return config;
}

// The answer to a read, as a connection's coroutine would make it: run on a
// loop of its own until it is done.
Response read_answer(const Request& request, const RequestPlan& plan, NodeServices& services) {
  boost::asio::io_context loop;
  MemoryBudget::Reservation answer_bytes;
  auto answer = boost::asio::co_spawn(
      loop,
      plan.before
          ? answer_get_before(request, plan.key, *plan.before, "fuzz", services, answer_bytes)
          : answer_get_current(request, plan.key, "fuzz", services, answer_bytes),
      boost::asio::use_future);
  loop.run();
  return answer.get();
}

// A node's shared services, without its sockets: a real record store (in a
// temporary folder, never written to) and an app folder with a file outside
// it that a symbolic link points at.
struct FuzzNode {
  fuzz::TempFolder folder;
  ServerConfig config = fuzz_config(folder.path());
  Secret secret = fuzz::load_secret_text(folder.path(), "node.key", fuzz::kFuzzSecretText);
  // Tokens of the shared-secret form, as the corpus holds them.
  TokenChecker tokens{{},
                      0,
                      fuzz::load_secret_text(folder.path(), "checker.key", fuzz::kFuzzSecretText),
                      std::nullopt};
  std::unique_ptr<RecordStore> store = open_store(folder.path());
  ListenHub hub{2, 64};
  CorsPolicy cors{config.allowed_origins};
  Metrics metrics;
  WorkerPool workers{1};
  WaitingBytes waiting{MemoryBudget(config.max_waiting_body_bytes, config.body_share()),
                       MemoryBudget(config.max_waiting_answer_bytes, config.answer_share())};
  fs::path app_root = make_app_folder(folder.path());
  AppFolder app = open_app(app_root);
  AccountQuota quota{config.account_stores_per_minute, config.account_bytes_per_minute};
  RecordCache cache{0, nullptr};  // off: every read goes to the store
  NodeServices services{config,  tokens,  *store, hub,   cors, metrics,
                        workers, waiting, quota,  cache, &app};

  static std::unique_ptr<RecordStore> open_store(const fs::path& folder) {
    fs::create_directories(folder / "data");
    RecordStoreOptions options;
    options.sqlite_file = folder / "data" / "vondrel-node.db";
    auto store = open_record_store(options);
    FUZZ_CHECK(store.ok());
    return std::move(store).value();
  }

  static fs::path make_app_folder(const fs::path& folder) {
    write_file(folder / "app" / "index.html", "<!doctype html>");
    write_file(folder / "app" / "js" / "page.js", "export {};");
    write_file(folder / "outside.txt", "not served");
    fs::create_symlink("../outside.txt", folder / "app" / "outside.txt");
    return fs::canonical(folder / "app");
  }

  static AppFolder open_app(const fs::path& root) {
    auto app = AppFolder::open(root);
    FUZZ_CHECK(app.ok());
    return std::move(app).value();
  }
};

FuzzNode& fuzz_node() {
  static FuzzNode node;
  return node;
}

// Feeds `bytes` to `parser` as one read from the socket would, and reports
// whether the parser is in an error state.
template <class Parser>
bool feed(Parser& parser, std::string_view bytes, beast::error_code& ec) {
  boost::asio::const_buffer buffer(bytes.data(), bytes.size());
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer, ec);
    buffer += used;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return false;
  }
  return true;
}

// `message` as it goes on the wire, read back by a response parser: the same
// status, the same headers, the same body.
template <class Body>
void check_reads_back(http::response<Body>& message) {
  std::ostringstream out;
  out << message;
  const std::string wire = out.str();
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  beast::error_code ec;
  FUZZ_CHECK(feed(parser, wire, ec));
  if (!parser.is_done()) parser.put_eof(ec);
  FUZZ_CHECK(!ec && parser.is_done());
  const auto& read = parser.get();
  FUZZ_CHECK(read.result_int() == message.result_int());
  FUZZ_CHECK(std::distance(read.begin(), read.end()) ==
             std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    FUZZ_CHECK(std::any_of(read.begin(), read.end(), [&](const auto& f) {
      return equals_ignoring_ascii_case(f.name_string(), field.name_string()) &&
             f.value() == field.value();
    }));
  }
  if constexpr (std::is_same_v<Body, http::string_body>) FUZZ_CHECK(read.body() == message.body());
  const auto origin = message.find(http::field::access_control_allow_origin);
  FUZZ_CHECK(origin == message.end() || origin->value() == kAllowedOrigin);
}

void check_answer(Response response) {
  response.prepare_payload();
  check_reads_back(response);
  const unsigned status = response.result_int();
  FUZZ_CHECK(status >= 200 && status < 600);
  if (status >= 400) {
    boost::system::error_code ec;
    const json::value body = json::parse(response.body(), ec);
    FUZZ_CHECK(!ec && body.is_object() && body.as_object().size() == 1);
    FUZZ_CHECK(body.as_object().contains("error") && body.as_object().at("error").is_string());
  }
}

// The account some blank-separated word of the Authorization header verifies to.
std::optional<std::string> account_of_authorization(const Request& request, const Secret& secret) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return std::nullopt;
  std::string_view rest = header->value();
  std::optional<std::string> account;
  while (!rest.empty()) {
    const auto blank = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (auto claims = verify_token(secret, word, 1'700'000'000)) account = claims->account;
  }
  return account;
}

void check_record_plan(const Request& request, const RequestPlan& plan, FuzzNode& node) {
  FUZZ_CHECK(target_path(request.target()).starts_with("/api/"));
  const http::verb expected = plan.action == Action::store ? http::verb::post : http::verb::get;
  FUZZ_CHECK(request.method() == expected);
  const auto account = account_of_authorization(request, node.secret);
  FUZZ_CHECK(account && *account == plan.account);
  FUZZ_CHECK(check_record_id(plan.key.id, node.config.max_record_id_bytes).ok());
  FUZZ_CHECK(plan.key == record_key_for(plan.account, plan.key.id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzNode& node = fuzz_node();
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(node.config.max_body_bytes);
  parser.eager(true);
  beast::error_code ec;
  const bool parsed = feed(parser, std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (!parser.is_header_done()) return 0;
  const Request& request = parser.get();

  RequestPlan plan = plan_request(request, node.services);
  switch (plan.action) {
    case Action::answer:
      check_answer(std::move(plan.response));
      break;
    case Action::get_current:
      check_record_plan(request, plan, node);
      if (plan.before) FUZZ_CHECK(*plan.before >= 1 && *plan.before <= kMaxRecordVersion);
      {
        Response response = read_answer(request, plan, node.services);
        FUZZ_CHECK(response.result_int() == 200 &&
                   response.body() == "{}");  // nothing is ever stored
        const auto version = response.find(kRecordVersionHeader);
        FUZZ_CHECK(version != response.end() && version->value() == "0");
        check_answer(std::move(response));
      }
      break;
    case Action::store: {
      check_record_plan(request, plan, node);
      const auto if_version = request.find(kIfVersionHeader);
      FUZZ_CHECK(plan.expected_version.has_value() == (if_version != request.end()));
      if (plan.expected_version) {
        FUZZ_CHECK(*plan.expected_version >= 0 && *plan.expected_version <= kMaxRecordVersion);
        FUZZ_CHECK(std::to_string(*plan.expected_version) == trim_blanks(if_version->value()));
      }
      if (parsed && parser.is_done()) fuzz::check_parts_body(request.body());
      break;
    }
    case Action::listen: {
      check_record_plan(request, plan, node);
      StreamHead head = listen_stream_head(request, node.cors);
      FUZZ_CHECK(head.result_int() == 200);
      check_reads_back(head);
      break;
    }
    case Action::app_file: {
      FUZZ_CHECK(plan.route == Route::app);
      const auto [root_end, _] = std::mismatch(node.app_root.begin(), node.app_root.end(),
                                               plan.file.begin(), plan.file.end());
      FUZZ_CHECK(root_end == node.app_root.end());
      FUZZ_CHECK(fs::is_regular_file(plan.file));
      break;
    }
  }
  return 0;
}
