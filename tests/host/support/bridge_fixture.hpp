#pragma once

// What the bridge tests share: a temporary folder with a cookie jar, a bridge
// that trusts the test CA, and helpers that wait (boundedly) for callbacks.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "http/cookie_jar.hpp"
#include "http/http_bridge.hpp"
#include "loopback_server.hpp"
#include "test_pki.hpp"

namespace vondrel::test {

inline constexpr auto kCallbackLimit = std::chrono::seconds(15);
inline constexpr const char* kProductToken = "vondrel-hub-bridge/0.3.0";

// Waits for a callback's result; a failed result that says so when none came.
template <class T>
Result<T> await(std::future<Result<T>>& future) {
  if (future.wait_for(kCallbackLimit) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within the limit";
    return Error{"test: no callback"};
  }
  return future.get();
}

// A callback that fulfils a promise, and the future to wait on.
template <class T>
struct Pending {
  std::shared_ptr<std::promise<Result<T>>> promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  std::function<void(Result<T>)> callback() {
    return [promise = promise](Result<T> result) { promise->set_value(std::move(result)); };
  }
  Result<T> get() { return await(future); }
};

// `scope` compiled; a test's patterns must parse.
inline UrlAllowList allow_list(const ScopeValues& scope) {
  Result<UrlAllowList> list = UrlAllowList::from_scope(scope);
  EXPECT_TRUE(list) << list.error().message;
  return list ? std::move(list).value() : UrlAllowList{};
}

inline UrlAllowList scope_for(const LoopbackServer& server) {
  return allow_list({{server.origin() + "/*"}, {}});
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    open_bridge();
  }

  void TearDown() override {
    close_bridge();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path cookie_file() const { return dir_ / "data" / ".cookies"; }

  void open_bridge() {
    Result<std::unique_ptr<CookieJar>> jar = CookieJar::open(cookie_file());
    ASSERT_TRUE(jar) << jar.error().message;
    jar_ = std::move(jar).value();
    ASSERT_NE(jar_, nullptr);
    HttpBridgeSettings settings{kProductToken, test_pki().ca_pem};
    bridge_ = std::make_unique<HttpBridge>(*jar_, settings);
  }

  void close_bridge() {
    bridge_.reset();
    if (jar_) {
      EXPECT_TRUE(jar_->flush());
    }
    jar_.reset();
  }

  // create + send; the head or the error of either.
  Result<ResponseHead> fetch(const BridgeRequest& request, const UrlAllowList& scope,
                             std::string_view page_origin = "", std::size_t whole_body_limit = 0) {
    Result<uint64_t> handle = bridge_->create(request, scope, page_origin);
    if (!handle) return handle.error();
    Pending<ResponseHead> head;
    bridge_->send(handle.value(), head.callback(), whole_body_limit);
    return head.get();
  }

  Result<BodyChunk> pull(uint64_t response, std::size_t max_bytes) {
    Pending<BodyChunk> chunk;
    bridge_->read_body(response, max_bytes, chunk.callback());
    return chunk.get();
  }

  // Reads the body to its end; counts the chunks that carried bytes. Only
  // the last pull, the one with the end mark, may come without bytes.
  Result<std::string> read_all(uint64_t response, std::size_t max_bytes = 1 << 16,
                               int* chunks = nullptr) {
    std::string body;
    for (;;) {
      Result<BodyChunk> chunk = pull(response, max_bytes);
      if (!chunk) return chunk.error();
      EXPECT_TRUE(chunk.value().end || !chunk.value().bytes.empty());
      EXPECT_LE(chunk.value().bytes.size(), max_bytes);
      body += chunk.value().bytes;
      if (chunks && !chunk.value().bytes.empty()) ++*chunks;
      if (chunk.value().end) return body;
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<CookieJar> jar_;
  std::unique_ptr<HttpBridge> bridge_;
};

inline BridgeRequest get(const std::string& url) { return BridgeRequest{"GET", url, {}, {}}; }

}  // namespace vondrel::test
