#include "http/cookie_jar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "bridge_fixture.hpp"

namespace vondrel::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

// /set sets a persistent and a session cookie; every request's cookie header
// is recorded by the server.
void cookie_server(Exchange& exchange) {
  if (exchange.request().target == "/set") {
    exchange.write(
        "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Max-Age=3600; Path=/\r\n"
        "Set-Cookie: tmp=1; Path=/\r\nContent-Length: 0\r\n\r\n");
  } else {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST_F(BridgeTest, CookiesGoBackToTheHostAndPersistentOnesSurviveARestart) {
  LoopbackServer server(cookie_server);
  ASSERT_TRUE(fetch(get(server.origin() + "/set"), scope_for(server)));
  ASSERT_TRUE(fetch(get(server.origin() + "/echo"), scope_for(server)));
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[0].values("cookie"), std::vector<std::string>{});
  EXPECT_THAT(server.requests()[1].value("cookie"),
              testing::AnyOf(std::optional<std::string>("sid=abc; tmp=1"),
                             std::optional<std::string>("tmp=1; sid=abc")));

  // The store holds the persistent cookie only, readable by the owner only.
  ASSERT_TRUE(jar_->flush());
  std::ifstream in(cookie_file());
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("\tsid\tabc"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("tmp"), std::string::npos) << stored;
  EXPECT_EQ(mode_of(cookie_file()), 0600u);

  close_bridge();
  open_bridge();
  ASSERT_TRUE(fetch(get(server.origin() + "/echo"), scope_for(server)));
  ASSERT_TRUE(server.wait_for_requests(3));
  EXPECT_EQ(server.requests()[2].value("cookie"), "sid=abc");
}

// A redirect out of the scope is refused before its location is asked, so a
// host outside the scope never sets a cookie, not even one that would go back
// to the hosts in the scope (cookies do not tell ports apart). The redirect
// answer's own cookie comes from a host in the scope and is kept.
TEST_F(BridgeTest, NoCookieComesFromAHostOutsideTheScope) {
  LoopbackServer outside(cookie_server);
  const std::string refused = outside.origin() + "/set";
  LoopbackServer home([&refused](Exchange& exchange) {
    if (exchange.request().target == "/go") {
      exchange.write(
          "HTTP/1.1 302 Found\r\nSet-Cookie: home=1; Max-Age=3600; Path=/\r\nLocation: " + refused +
          "\r\nContent-Length: 0\r\n\r\n");
    } else {
      cookie_server(exchange);
    }
  });
  Result<ResponseHead> head = fetch(get(home.origin() + "/go"), scope_for(home));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "url not allowed on the configured scope: " + refused);
  ASSERT_TRUE(fetch(get(home.origin() + "/echo"), scope_for(home)));
  ASSERT_TRUE(home.wait_for_requests(2));
  EXPECT_EQ(home.requests()[1].value("cookie"), "home=1");
  EXPECT_EQ(outside.connection_count(), 0);

  ASSERT_TRUE(jar_->flush());
  std::ifstream in(cookie_file());
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("\thome\t1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("sid"), std::string::npos) << stored;
}

TEST_F(BridgeTest, StoreThatIsNotACookieStoreOpensEmpty) {
  LoopbackServer server(cookie_server);
  ASSERT_TRUE(fetch(get(server.origin() + "/set"), scope_for(server)));
  close_bridge();
  std::ofstream(cookie_file(), std::ios::binary | std::ios::trunc)
      << std::string("\x00\xff garbage\n\t\t\n{\"json\": true}\nsid\tabc\n", 33);
  open_bridge();
  ASSERT_TRUE(fetch(get(server.origin() + "/echo"), scope_for(server)));
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[1].values("cookie"), std::vector<std::string>{});
}

TEST_F(BridgeTest, OpeningCreatesTheFolderAndTightensTheFileMode) {
  // The fixture opened <dir>/data/.cookies, creating the folder.
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_EQ(mode_of(cookie_file()), 0600u);

  const fs::path loose = dir_ / "loose" / ".cookies";
  fs::create_directories(loose.parent_path());
  std::ofstream(loose) << "";
  fs::permissions(loose, fs::perms(0644));
  Result<std::unique_ptr<CookieJar>> opened = CookieJar::open(loose);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_NE(opened.value(), nullptr);
  EXPECT_EQ(mode_of(loose), 0600u);
}

TEST_F(BridgeTest, OpeningFailsWhereNoFileCanBe) {
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directories(dir_ / "a-folder");
  for (const fs::path& path : {dir_ / "plain-file" / ".cookies", dir_ / "a-folder"}) {
    SCOPED_TRACE(path.string());
    Result<std::unique_ptr<CookieJar>> opened = CookieJar::open(path);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().message.empty());
  }
}

}  // namespace
}  // namespace vondrel::test
