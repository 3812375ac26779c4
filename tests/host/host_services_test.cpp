#include "app/host_services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_windows.hpp"

namespace vondrel {
namespace {

using test::RecordingWindows;

namespace fs = std::filesystem;
namespace json = boost::json;

// The main thread's task queue, run by the test's own thread.
class MainThread {
 public:
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }
  // Wakes run_until() to look at its condition again; callable from any thread.
  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }
  // Runs posted tasks until `done` holds.
  void run_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty() || done(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

class RefusingLauncher final : public LinkLauncher {
 public:
  void launch(const std::string&, std::function<void(Status)> done) override {
    done(Error{"no handler"});
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "host-services-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    Result<ApplicationContext> built =
        build_application_context(compiled_app_config(), AssetTable::embedded());
    ASSERT_TRUE(built) << built.error().message;
    context_ = std::make_unique<ApplicationContext>(std::move(built).value());
  }
  void TearDown() override { fs::remove_all(folder_); }

  Result<std::unique_ptr<HostServices>> open(const fs::path& user_data_folder) {
    return HostServices::open(
        *context_,
        PlatformHooks{.user_data_folder = user_data_folder,
                      .post_to_main_thread = [this](auto task) { main_.post(std::move(task)); }},
        {});
  }

  // One bridge call from the main window's entry page; runs the main thread
  // until it is answered and checks the answer came on it.
  BridgeAnswer call(HostServices& services, std::string_view operation, json::object args) {
    json::object message{{"id", 1},
                         {"operation", operation},
                         {"key", context_->bridge_key},
                         {"args", std::move(args)}};
    return call_text(services, json::serialize(message));
  }

  // The same with the arguments written as JSON text, for numbers only text
  // carries (1e400 parses to infinity).
  BridgeAnswer call_with_args_text(HostServices& services, std::string_view operation,
                                   std::string_view args_text) {
    return call_text(services, R"({"id":1,"operation":")" + std::string(operation) +
                                   R"(","key":")" + context_->bridge_key + R"(","args":)" +
                                   std::string(args_text) + "}");
  }

  // `message` as the page posts it.
  BridgeAnswer call_text(HostServices& services, const std::string& message) {
    std::string page = std::string(context_->config->asset_origin) + "/index.html";
    BridgeAnswer answer;
    std::atomic<int> answers = 0;
    std::atomic<bool> on_main_thread = true;
    const std::thread::id main_thread = std::this_thread::get_id();
    services.handle_bridge_call(page, message, [&](BridgeAnswer a) {
      if (std::this_thread::get_id() != main_thread) on_main_thread = false;
      answer = std::move(a);
      ++answers;
      main_.wake();
    });
    main_.run_until([&] { return answers > 0; });
    EXPECT_TRUE(on_main_thread) << "the page is answered on the main thread";
    EXPECT_EQ(answers, 1);
    return answer;
  }

  // The handle in a value answer: a bare number or a head's "rid".
  static uint64_t handle_in(const BridgeAnswer& answer) {
    json::value parsed = json::parse(answer.text);
    return json::value_to<uint64_t>(parsed.is_object() ? parsed.at("rid") : parsed);
  }

  fs::path folder_;
  std::unique_ptr<ApplicationContext> context_;
  MainThread main_;
  RecordingWindows windows_;
  RefusingLauncher opener_;
};

TEST_F(HostServicesTest, OpensTheCookieStoreInTheProgramsOwnFolder) {
  fs::path expected = folder_ / std::string(context_->config->identifier) / ".cookies";
  EXPECT_EQ(HostServices::cookie_store_file(folder_, context_->config->identifier), expected);
  Result<std::unique_ptr<HostServices>> services = open(folder_);
  ASSERT_TRUE(services) << services.error().message;
  EXPECT_TRUE(fs::is_regular_file(expected));
  EXPECT_EQ(mode_of(expected), 0600u);
}

TEST_F(HostServicesTest, ACookieStoreThatCannotBeOpenedIsAnError) {
  std::ofstream(folder_ / "plain-file") << "x";
  Result<std::unique_ptr<HostServices>> services = open(folder_ / "plain-file");
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message.rfind("cannot open the cookie store: ", 0), 0u)
      << services.error().message;
  EXPECT_GT(services.error().message.size(), std::string("cannot open the cookie store: ").size());
}

TEST_F(HostServicesTest, RoutesTheWindowsCallsToItsControlsAndLauncher) {
  Result<std::unique_ptr<HostServices>> services = open(folder_);
  ASSERT_TRUE(services) << services.error().message;
  (*services)->attach_window(windows_, opener_);

  BridgeAnswer minimized = call(**services, "window:minimize", {{"label", "main"}});
  EXPECT_EQ(minimized.kind, BridgeAnswer::Kind::kValue);
  EXPECT_EQ(minimized.text, "null");
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"minimize"});

  BridgeAnswer opened = call(**services, "opener:open", {{"path", "https://example.org/"}});
  EXPECT_EQ(opened.kind, BridgeAnswer::Kind::kError);
  EXPECT_EQ(opened.text, "Scoped shell IO error: no handler");
}

// The HTTP bridge answers on its worker thread; the page gets the answers on
// the main thread, and a replaced page's answers are released.
TEST_F(HostServicesTest, HttpAnswersReachTheMainThreadAndEndWithThePage) {
  Result<std::unique_ptr<HostServices>> opened = open(folder_);
  ASSERT_TRUE(opened) << opened.error().message;
  HostServices& services = **opened;
  services.attach_window(windows_, opener_);

  const json::object request{
      {"method", "GET"}, {"url", "data:text/plain,hi"}, {"headers", json::array{}}};
  BridgeAnswer created = call(services, "http:fetch_create", request);
  ASSERT_EQ(created.kind, BridgeAnswer::Kind::kValue) << created.text;
  BridgeAnswer head = call(services, "http:fetch_send", {{"rid", handle_in(created)}});
  ASSERT_EQ(head.kind, BridgeAnswer::Kind::kValue) << head.text;
  EXPECT_EQ(json::parse(head.text).at("status"), 200);
  const uint64_t response = handle_in(head);

  BridgeAnswer first = call(services, "http:fetch_read_body", {{"rid", response}, {"max", 1}});
  ASSERT_EQ(first.kind, BridgeAnswer::Kind::kValue) << first.text;
  EXPECT_EQ(first.text, R"({"data":"aA==","end":false})");

  services.page_replaced();
  BridgeAnswer after = call(services, "http:fetch_read_body", {{"rid", response}});
  EXPECT_EQ(after.kind, BridgeAnswer::Kind::kError);
  EXPECT_NE(after.text.find("unknown response handle"), std::string::npos) << after.text;
}

// The page's usual call: a send that creates its request, under a tag of the
// page's, with room for a whole body in the head. The call's forms as the
// page writes them, and what each gets.
TEST_F(HostServicesTest, ASendCreatesItsRequestAndBringsAWholeBodyWithTheHead) {
  Result<std::unique_ptr<HostServices>> opened = open(folder_);
  ASSERT_TRUE(opened) << opened.error().message;
  HostServices& services = **opened;
  services.attach_window(windows_, opener_);

  const json::object hi{
      {"method", "GET"}, {"url", "data:text/plain,hi"}, {"headers", json::array{}}};
  BridgeAnswer whole =
      call(services, "http:fetch_send", {{"request", hi}, {"tag", 5}, {"withBody", 100}});
  ASSERT_EQ(whole.kind, BridgeAnswer::Kind::kValue) << whole.text;
  json::value head = json::parse(whole.text);
  EXPECT_EQ(head.at("status"), 200);
  EXPECT_EQ(head.at("headers"), (json::array{json::array{"content-type", "text/plain"}}));
  EXPECT_EQ(head.at("body"), "aGk=");
  EXPECT_EQ(head.at("end"), true);
  BridgeAnswer gone = call(services, "http:fetch_read_body", {{"rid", handle_in(whole)}});
  EXPECT_EQ(gone.kind, BridgeAnswer::Kind::kError) << "the answer was released with its head";

  // Without room for it (or with a body too large for the room) the body
  // waits to be read; the tag is free again once the head has come.
  for (json::object args : {json::object{{"request", hi}, {"tag", 5}},
                            json::object{{"request", hi}, {"tag", 5}, {"withBody", 1}}}) {
    BridgeAnswer waiting = call(services, "http:fetch_send", args);
    ASSERT_EQ(waiting.kind, BridgeAnswer::Kind::kValue) << waiting.text;
    EXPECT_FALSE(json::parse(waiting.text).as_object().contains("body")) << waiting.text;
    BridgeAnswer read = call(services, "http:fetch_read_body", {{"rid", handle_in(waiting)}});
    EXPECT_EQ(read.text, R"({"data":"aGk=","end":true})");
  }

  struct Refused {
    json::object args;
    std::string error;
  };
  const Refused refused[] = {
      {{{"request", "data:text/plain,hi"}}, "http:fetch_send: the request is no object"},
      {{{"request", json::object{{"url", "data:,x"}}}}, "the request names no method or URL"},
      {{{"request", hi}, {"tag", -1}}, "http:fetch_send: the tag is no handle number"},
      {{{"request", json::object{{"method", "GET"}, {"url", "ftp://127.0.0.1/x"}}}, {"tag", 6}},
       "scheme ftp not supported"},
  };
  for (const Refused& r : refused) {
    BridgeAnswer answer = call(services, "http:fetch_send", r.args);
    EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kError) << answer.text;
    EXPECT_EQ(answer.text, r.error);
  }
  EXPECT_EQ(call(services, "http:fetch_cancel", {{"tag", 5}}).text, "null");
  EXPECT_EQ(services.open_http_handles(), 0u);
}

// The page writes a handle as a JavaScript number. One that is not a whole
// number from 0 to 2^64 - 1 names no handle and is refused before it reaches
// the bridge; a whole one written as a double names the same handle as its
// integer spelling, and -0 names 0.
TEST_F(HostServicesTest, OnlyWholeNumbersInRangeNameAHandle) {
  Result<std::unique_ptr<HostServices>> opened = open(folder_);
  ASSERT_TRUE(opened) << opened.error().message;
  HostServices& services = **opened;
  services.attach_window(windows_, opener_);

  BridgeAnswer created =
      call(services, "http:fetch_create",
           {{"method", "GET"}, {"url", "data:text/plain,abcdef"}, {"headers", json::array{}}});
  ASSERT_EQ(created.kind, BridgeAnswer::Kind::kValue) << created.text;
  BridgeAnswer head = call(services, "http:fetch_send", {{"rid", handle_in(created)}});
  ASSERT_EQ(head.kind, BridgeAnswer::Kind::kValue) << head.text;
  const std::string response = std::to_string(handle_in(head));

  // Each accepted spelling of the handle reads the body's next byte.
  const std::string no_handle = "http:fetch_read_body: the call names no handle";
  const std::string unknown = "unknown response handle";
  const auto value = BridgeAnswer::Kind::kValue;
  const auto error = BridgeAnswer::Kind::kError;
  struct Case {
    std::string rid;  // as the call's JSON text spells it
    BridgeAnswer::Kind kind;
    std::string answer;  // the value, or the start of the error
  };
  const Case cases[] = {
      {response, value, R"({"data":"YQ==","end":false})"},
      {response + ".0", value, R"({"data":"Yg==","end":false})"},
      {response + "e0", value, R"({"data":"Yw==","end":false})"},
      {"-0", error, unknown},
      {"-0.0", error, unknown},
      {"0.0", error, unknown},
      {"1.8446744073709549568e19", error, unknown},  // the largest double below 2^64
      {"18446744073709551615", error, unknown},      // 2^64 - 1
      {"18446744073709551616", error, no_handle},    // 2^64
      {"1.8446744073709551616e19", error, no_handle},
      {"1e300", error, no_handle},
      {"1e400", error, no_handle},  // infinity
      {"-1e400", error, no_handle},
      {response + ".5", error, no_handle},
      {"0.5", error, no_handle},
      {"1e-300", error, no_handle},
      {"-1", error, no_handle},
      {"-1.0", error, no_handle},
      {"-9223372036854775808", error, no_handle},
      {"\"" + response + "\"", error, no_handle},
      {"null", error, no_handle},
      {"true", error, no_handle},
  };
  for (const Case& c : cases) {
    BridgeAnswer answer =
        call_with_args_text(services, "http:fetch_read_body", R"({"max":1,"rid":)" + c.rid + "}");
    EXPECT_EQ(answer.kind, c.kind) << c.rid << ": " << answer.text;
    EXPECT_EQ(answer.text.substr(0, c.answer.size()), c.answer) << c.rid;
  }
}

}  // namespace
}  // namespace vondrel
