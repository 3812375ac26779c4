/*
 * Drives a BridgeRouter with recording doubles in place of the window, the opener and the token
 * store, and checks the answers together with what the doubles were asked. The fixture turns an
 * operation and its arguments into a JSON message, hands it to the router and returns the answer
 * by value; that works because the doubles and the posted tasks all finish before handle()
 * returns. The doubles keep their records for the length of a test, so a later check depends on
 * the calls made before it. The remaining tests cover a router without services, origin
 * serialization, page script assembly and Base64, and need no fixture.
 */
#include "bridge/bridge_router.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge/page_scripts.hpp"
#include "common/base64.hpp"
#include "support/recording_windows.hpp"

namespace vondrel {
namespace {

using test::RecordingWindows;

// The fixture gives this key to the router and also sends it by default, so a test gets a key
// mismatch just by passing another one.
constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPage = "vondrel://localhost/index.html";

// Records what the router asked of the opener.
class RecordingLauncher final : public LinkLauncher {
 public:
  std::vector<std::string> opened;
  // Set between calls to turn a working launcher into a failing one.
  std::string failure;  // what the system answers; empty when it starts the handler
  void launch(const std::string& address, std::function<void(Status)> done) override {
    // The address is recorded before the outcome is chosen, so a launch that fails still shows up
    // in `opened`.
    opened.push_back(address);
    // Calls back before launch() returns; the fixture's send() relies on this.
    done(failure.empty() ? Status::success() : Status(Error{failure}));
  }
};

// A token store in memory that records what it was asked; `failure` makes
// every call fail with that text.
class RecordingTokenStore final : public TokenStore {
 public:
  std::optional<std::string> kept;
  // Filled before `failure` is looked at, so an empty list proves that a call was stopped before
  // it reached the store.
  std::vector<std::string> calls;
  std::string failure;
  void remember(std::string token, std::function<void(Status)> done) override {
    calls.push_back("remember " + token);
    // The early return leaves `kept` as it was when the store fails.
    if (!failure.empty()) return done(Error{failure});
    kept = std::move(token);
    done(Status::success());
  }
  void recall(std::function<void(Result<std::optional<std::string>>)> done) override {
    calls.push_back("recall");
    if (!failure.empty()) return done(Error{failure});
    // With nothing kept this is a success holding an empty optional, not an error; the router
    // answers it with "null".
    done(kept);
  }
  void forget(std::function<void(Status)> done) override {
    calls.push_back("forget");
    if (!failure.empty()) return done(Error{failure});
    kept.reset();
    done(Status::success());
  }
};

// GoogleTest builds a new fixture for each test, so records and the kept token never carry over
// from one test to the next.
class BridgeRouterTest : public ::testing::Test {
 protected:
  // The compiled table rather than one made up for the tests, so a changed grant shows here as a
  // changed answer.
  PermissionTable table = compiled_permission_table().value();
  RecordingWindows windows;
  RecordingLauncher opener;
  RecordingTokenStore tokens;
  // Declared last because its initializer uses the members above. The posted task runs at once on
  // the calling thread, which keeps answers synchronous. With no HTTP service set, tests on this
  // fixture stay away from the http operations.
  BridgeRouter router{table, std::string(kKey),
                      BridgeServices{.windows = &windows,
                                     .opener = &opener,
                                     .http = nullptr,
                                     .tokens = &tokens,
                                     .post_to_window_thread = [](auto task) { task(); }}};

  BridgeAnswer call(std::string_view operation, boost::json::object args,
                    std::string_view key = kKey, std::string_view page = kPage,
                    std::string_view window = "main") {
    boost::json::object message{
        {"id", 1}, {"operation", operation}, {"key", key}, {"args", std::move(args)}};
    return send(boost::json::serialize(message), page, window);
  }

  BridgeAnswer send(std::string_view message, std::string_view page = kPage,
                    std::string_view window = "main") {
    // The text marks a callback that never ran, so a comparison of texts fails visibly instead of
    // matching a default.
    BridgeAnswer answer{BridgeAnswer::Kind::kValue, "(no answer)"};
    int answers = 0;
    // The callback writes to locals by reference, so it must not run after send() has returned.
    router.handle(window, page, message, [&](BridgeAnswer a) {
      answer = std::move(a);
      ++answers;
    });
    // Dropped calls count too: the router reports them through the same callback, with the kind
    // kDropped.
    EXPECT_EQ(answers, 1) << "every call is answered exactly once";
    return answer;
  }
};

TEST_F(BridgeRouterTest, RunsGrantedWindowOperationsOnTheNamedWindow) {
  const boost::json::object main{{"label", "main"}};
  for (const char* op :
       {"minimize", "maximize", "unmaximize", "close", "start_dragging", "toggle_maximize"}) {
    BridgeAnswer answer = call(std::string("window:") + op, main);
    EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kValue) << op << ": " << answer.text;
    // An operation without a result answers with the JSON text null.
    EXPECT_EQ(answer.text, "null");
  }
  // Comparing the whole list shows that each operation reached its own control once, in the order
  // called.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"minimize", "maximize", "unmaximize", "close",
                                                     "start_dragging", "toggle_maximize"}));
  EXPECT_EQ(call("window:is_maximized", main).text, "false");
  // Changed between two equal calls, so the answer has to come from the window's present state.
  windows.maximized = true;
  EXPECT_EQ(call("window:is_maximized", main).text, "true");
}

TEST_F(BridgeRouterTest, RefusalsAndDropsDoNothing) {
  struct Case {
    const char* what;
    // `window` is the window the call comes from. The label in the arguments is "main" in every
    // row, so the first row is a call from "second" aimed at "main".
    std::string_view operation, key, page, window;
    BridgeAnswer::Kind kind;
    const char* text;
  };
  // A call without permission gets an error that names the operation; a call with a wrong key is
  // dropped with no text. The "no key" row sends an empty string as the key, not a message that
  // lacks the member.
  const Case cases[] = {
      {"another window's page", "window:close", kKey, kPage, "second", BridgeAnswer::Kind::kError,
       "window:close not allowed by the permission table"},
      {"a remote page", "window:close", kKey, "https://example.org/", "main",
       BridgeAnswer::Kind::kError, "window:close not allowed by the permission table"},
      {"an operation nobody is granted", "window:set_size", kKey, kPage, "main",
       BridgeAnswer::Kind::kError, "window:set_size not allowed by the permission table"},
      {"running a program", "opener:execute", kKey, kPage, "main", BridgeAnswer::Kind::kError,
       "opener:execute not allowed by the permission table"},
      {"a wrong key", "window:close", "0123", kPage, "main", BridgeAnswer::Kind::kDropped, ""},
      {"no key", "window:close", "", kPage, "main", BridgeAnswer::Kind::kDropped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Capture is started and ended around the single call, so the notice read back belongs to this
    // row alone.
    testing::internal::CaptureStderr();
    BridgeAnswer answer = call(c.operation, {{"label", "main"}}, c.key, c.page, c.window);
    std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.text, c.text);
    // The reason for a drop goes to stderr as one line, while the answer's text stays empty. A
    // refusal by the table writes nothing there.
    if (c.kind == BridgeAnswer::Kind::kDropped) {
      EXPECT_EQ(stderr_text, std::string(kWrongBridgeKeyNotice) + "\n");
    } else {
      EXPECT_EQ(stderr_text, "");
    }
  }
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(BridgeRouterTest, MalformedCallsAreDroppedOrRejected) {
  // From no text at all, through JSON that is not an object, to objects with missing or wrongly
  // typed members.
  for (std::string_view junk : {"", "not json", "[1,2]", R"({"id":1})", R"({"operation":7})"}) {
    SCOPED_TRACE(junk);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(junk).kind, BridgeAnswer::Kind::kDropped);
    std::string notice = testing::internal::GetCapturedStderr();
    // Counts line ends, so the notice must be exactly one line; its wording is left open.
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
  }
  // These calls carry the right key and a granted operation, so they get a readable error instead
  // of being dropped.
  EXPECT_EQ(call("window:close", {}).text, "window:close: the call names no window label");
  EXPECT_EQ(call("window:close", {{"label", "second"}}).text, "window not found: second");
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(BridgeRouterTest, OpensOnlyWhatTheOpenPatternAccepts) {
  const std::string refused =
      "Scoped command argument at position 0 was found, but failed regex validation "
      R"(\A((mailto:\w+)|(tel:\w+)|(https?://\w+))\P{Cc}+\z)";
  EXPECT_EQ(call("opener:open", {{"path", "ftp://files.example.org/a"}}).text, refused);
  EXPECT_EQ(call("opener:open", {{"path", "https://[::1]/"}}).text, refused);
  EXPECT_EQ(call("opener:open", {{"path", "https://a\nfile:///etc/passwd"}}).text, refused);
  EXPECT_EQ(call("opener:open", {{"path", "mailto:a@b.c?attach=/etc/passwd"}}).text, refused);
  EXPECT_EQ(call("opener:open", {{"path", "https://example.org/"}, {"with", "firefox"}}).kind,
            BridgeAnswer::Kind::kError);
  EXPECT_TRUE(opener.opened.empty());

  BridgeAnswer opened = call("opener:open", {{"path", "https://example.org/a?b#c"}});
  EXPECT_EQ(opened.kind, BridgeAnswer::Kind::kValue);
  opener.failure = "No application is registered as handling this file";
  // "mailto:ab" is as short as a match gets: \w+ takes "a" and \P{Cc}+ still needs one character,
  // the "b".
  EXPECT_EQ(call("opener:open", {{"path", "mailto:ab"}}).text,
            "Scoped shell IO error: No application is registered as handling this file");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.org/a?b#c", "mailto:ab"}));
}

TEST_F(BridgeRouterTest, RemembersRecallsAndForgetsTheTokenForTheAssetOriginOnly) {
  // The quotes and the non-ASCII letter must survive JSON in both directions.
  const std::string token = "vt2.acct.1900000000.1.c2lnbmF0dXJl~\u00e9\"quoted\"";
  EXPECT_EQ(call("token:recall", {}).text, "null") << "nothing kept yet";
  BridgeAnswer remembered = call("token:remember", {{"token", token}});
  EXPECT_EQ(remembered.kind, BridgeAnswer::Kind::kValue);
  EXPECT_EQ(tokens.kept, token);
  BridgeAnswer recalled = call("token:recall", {});
  ASSERT_EQ(recalled.kind, BridgeAnswer::Kind::kValue);
  // Compared after parsing, because the answer's text holds the token in escaped form.
  EXPECT_EQ(boost::json::parse(recalled.text), boost::json::value(token));

  // Pages of any other origin reach none of the three; the store is not asked.
  tokens.calls.clear();
  // A foreign host, a loopback address, a host that merely begins with "localhost", and a page
  // that has no origin.
  for (std::string_view page : {"https://example.org/", "http://127.0.0.1:8401/app/",
                                "vondrel://localhost.example/", "about:blank"}) {
    for (std::string_view op : {"token:recall", "token:remember", "token:forget"}) {
      SCOPED_TRACE(std::string(op) + " from " + std::string(page));
      // A token is passed to all three operations, so a refusal cannot be due to a missing
      // argument.
      BridgeAnswer refused = call(op, {{"token", "x"}}, kKey, page);
      EXPECT_EQ(refused.kind, BridgeAnswer::Kind::kError);
      EXPECT_EQ(refused.text, std::string(op) + " not allowed by the permission table");
    }
  }
  EXPECT_TRUE(tokens.calls.empty());
  EXPECT_EQ(tokens.kept, token);

  EXPECT_EQ(call("token:forget", {}).text, "null");
  EXPECT_FALSE(tokens.kept);
  EXPECT_EQ(call("token:recall", {}).text, "null");
}

TEST_F(BridgeRouterTest, TokenCallsTheStoreCannotKeepAreRefusedAndStoreFailuresPassedOn) {
  // The NUL row gives its length of 7, since a string built from the bare literal would stop at
  // "abc". The last row is 1 << 20 = 1048576 bytes against a limit of 8192.
  const struct {
    const char* what;
    boost::json::object args;
    const char* text;
  } refused[] = {
      {"no token", {}, "token:remember: the call names no token"},
      {"an empty token", {{"token", ""}}, "token:remember: the call names no token"},
      {"a number", {{"token", 12345}}, "token:remember: the call names no token"},
      {"a NUL inside",
       {{"token", std::string("abc\0def", 7)}},
       "token:remember: the token holds a NUL character"},
      {"a megabyte",
       {{"token", std::string(1 << 20, 'a')}},
       "token:remember: the token is longer than 8192 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    BridgeAnswer answer = call("token:remember", c.args);
    EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kError);
    EXPECT_EQ(answer.text, c.text);
  }
  // The arguments are checked before the store is asked, so none of the rows left a record.
  EXPECT_TRUE(tokens.calls.empty());

  tokens.failure = "the secret store did not answer within 10 s";
  for (std::string_view op : {"token:recall", "token:remember", "token:forget"}) {
    // The token must pass the argument checks, or "remember" would never get as far as the failing
    // store. The store's text comes back without a prefix, unlike the opener's.
    BridgeAnswer answer = call(op, {{"token", "a-token-of-enough-length"}});
    EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kError) << op;
    EXPECT_EQ(answer.text, tokens.failure) << op;
  }
}

TEST(BridgeRouterWithoutTokenStore, TokenCallsFail) {
  PermissionTable table = compiled_permission_table().value();
  // Default services hold no token store, and the router has to answer with an error instead of
  // calling one.
  BridgeRouter router{table, std::string(kKey), BridgeServices{}};
  BridgeAnswer answer;
  router.handle("main", kPage,
                boost::json::serialize(boost::json::object{
                    {"id", 1}, {"operation", "token:recall"}, {"key", kKey}, {"args", {}}}),
                [&](BridgeAnswer a) { answer = std::move(a); });
  EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kError);
  EXPECT_EQ(answer.text, "token:recall: no secret store is available");
}

TEST(SerializedOrigin, KeepsSchemeHostAndPortOnly) {
  EXPECT_EQ(serialized_origin("vondrel://localhost/index.html?x#y"), "vondrel://localhost");
  // Scheme and host become lower case, user and password go, and the port stays.
  EXPECT_EQ(serialized_origin("HTTPS://User:pw@Example.ORG:8443/a"), "https://example.org:8443");
  EXPECT_EQ(serialized_origin("about:blank"), "");
}

TEST(PageScripts, FillsEveryPlaceholderAndRefusesUnknownOnes) {
  // "a@b;" holds a lone @ that starts no placeholder and must come through unchanged.
  const char source[] =
      R"(const k = "@BRIDGE_KEY@"; const w = "@WINDOW_LABEL@"; a@b; "@SYSTEM_NAME@")";
  const char relay[] =
      R"(handler("@HANDLER_NAME@", "@CALL_EVENT@", "@REPLY_EVENT@", "@DROPPED_MARK@"))";
  auto file = [](const char* text) {
    return EmbeddedFile{"x.js", reinterpret_cast<const unsigned char*>(text), std::strlen(text)};
  };
  const EmbeddedFile page[] = {file(source)};
  Result<PageScriptSet> set = assemble_page_scripts(
      page, file(relay), {.bridge_key = kKey, .window_label = "main", .system_name = "linux"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->page_world.at(0),
            "const k = \"" + std::string(kKey) + "\"; const w = \"main\"; a@b; \"linux\"");
  // None of these four values is passed in by the caller; the assembly supplies them itself.
  EXPECT_EQ(
      set->relay,
      R"(handler("vondrelBridge", "vondrel-bridge-call", "vondrel-bridge-reply", "!dropped"))");

  const EmbeddedFile unknown[] = {file("x = \"@SECRET@\"")};
  Result<PageScriptSet> unknown_set = assemble_page_scripts(
      unknown, file(relay), {.bridge_key = kKey, .window_label = "main", .system_name = "linux"});
  ASSERT_FALSE(unknown_set);
  // The error must name the placeholder, so that the script at fault can be found.
  EXPECT_NE(unknown_set.error().message.find("@SECRET@"), std::string::npos);
  // The label lands inside a quoted JavaScript string, where its own quote would end the string
  // early.
  EXPECT_FALSE(assemble_page_scripts(
      page, file(relay), {.bridge_key = kKey, .window_label = "ma\"in", .system_name = "linux"}));
}

}  // namespace
}  // namespace vondrel

namespace vondrel {
namespace {

TEST(Base64, RoundTripsEveryTailLengthAndRefusesWhatNoEncoderWrites) {
  // Covers tails of none, one and two bytes. The last pair needs its explicit length because of
  // the zero byte: ff 00 fe splits into the six-bit values 63, 48, 3 and 62, which are "/wD+".
  const std::pair<std::string_view, std::string_view> known[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), std::string(bytes));
  }
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob") << "padding is optional";
  EXPECT_EQ(base64_decode("Zm9v\nYg=="), "foob") << "white space is ignored";
  // "Z" and "Zm9vY" leave a single character over, six bits that make no byte. The others have
  // data after padding, padding after a full group, a character outside the alphabet, and two
  // encodings joined.
  for (std::string_view bad : {"Z", "Zm9vY", "Zm=9", "Zm9v====", "Zm9v!", "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vondrel
