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
BridgeResult<T> await(std::future<BridgeResult<T>>& future) {
  if (future.wait_for(kCallbackLimit) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within the limit";
    return BridgeResult<T>::fail("test: no callback");
  }
  return future.get();
}

// A callback that fulfils a promise, and the future to wait on.
template <class T>
struct Pending {
  std::shared_ptr<std::promise<BridgeResult<T>>> promise =
      std::make_shared<std::promise<BridgeResult<T>>>();
  std::future<BridgeResult<T>> future = promise->get_future();
  std::function<void(BridgeResult<T>)> callback() {
    return [promise = promise](BridgeResult<T> result) { promise->set_value(std::move(result)); };
  }
  BridgeResult<T> get() { return await(future); }
};

inline ScopeValues scope_for(const LoopbackServer& server) {
  return ScopeValues{{server.origin() + "/*"}, {}};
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
    std::string error;
    jar_ = CookieJar::open(cookie_file(), &error);
    ASSERT_NE(jar_, nullptr) << error;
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
  BridgeResult<ResponseHead> fetch(const BridgeRequest& request, const ScopeValues& scope,
                                   std::string_view page_origin = "") {
    BridgeResult<uint64_t> handle = bridge_->create(request, scope, page_origin);
    if (!handle) return BridgeResult<ResponseHead>::fail(handle.error());
    Pending<ResponseHead> head;
    bridge_->send(handle.value(), head.callback());
    return head.get();
  }

  BridgeResult<BodyChunk> pull(uint64_t response, std::size_t max_bytes) {
    Pending<BodyChunk> chunk;
    bridge_->read_body(response, max_bytes, chunk.callback());
    return chunk.get();
  }

  // Reads the body to its end; counts the chunks that carried bytes. Only
  // the last pull, the one with the end mark, may come without bytes.
  BridgeResult<std::string> read_all(uint64_t response, std::size_t max_bytes = 1 << 16,
                                     int* chunks = nullptr) {
    std::string body;
    for (;;) {
      BridgeResult<BodyChunk> chunk = pull(response, max_bytes);
      if (!chunk) return BridgeResult<std::string>::fail(chunk.error());
      EXPECT_TRUE(chunk.value().end || !chunk.value().bytes.empty());
      EXPECT_LE(chunk.value().bytes.size(), max_bytes);
      body += chunk.value().bytes;
      if (chunks && !chunk.value().bytes.empty()) ++*chunks;
      if (chunk.value().end) return BridgeResult<std::string>::ok(std::move(body));
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<CookieJar> jar_;
  std::unique_ptr<HttpBridge> bridge_;
};

inline BridgeRequest get(const std::string& url) { return BridgeRequest{"GET", url, {}, {}}; }

}  // namespace vondrel::test
