#include "web/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vondrel {
namespace {

struct NormaliseCase {
  const char* input;
  const char* serialized;
};

TEST(UrlParse, NormalisesLikeABrowser) {
  const NormaliseCase cases[] = {
      {"https://n1.example.net/api/getcurrent?recordId=keychain",
       "https://n1.example.net/api/getcurrent?recordId=keychain"},
      // Scheme and host lower-cased; the path keeps its case.
      {"HTTPS://N1.Example.NET/Api/X", "https://n1.example.net/Api/X"},
      {"https://n1.example.net", "https://n1.example.net/"},
      {"https://n1.example.net?x", "https://n1.example.net/?x"},
      {"https://n1.example.net/?", "https://n1.example.net/?"},
      {"https://n1.example.net/#", "https://n1.example.net/#"},
      // Ports: the default one dropped, leading zeros dropped, empty is none.
      {"https://n1.example.net:443/x", "https://n1.example.net/x"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"http://127.0.0.1:443/", "http://127.0.0.1:443/"},
      {"http://127.0.0.1:08401/", "http://127.0.0.1:8401/"},
      {"http://127.0.0.1:/", "http://127.0.0.1/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      // IPv4 in its other spellings.
      {"http://127.1:8401/", "http://127.0.0.1:8401/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      // IPv6: lower case, the first longest run of zeros compressed.
      {"http://[::1]:8401/", "http://[::1]:8401/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[::]/", "http://[::]/"},
      // User info: split at the last "@", escaped, the empty one dropped.
      {"https://user:pa%20ss@n1.example.net/", "https://user:pa%20ss@n1.example.net/"},
      {"https://a@b:c:d@n1.example.net/", "https://a%40b:c%3Ad@n1.example.net/"},
      {"https://user@n1.example.net/", "https://user@n1.example.net/"},
      {"https://:pw@n1.example.net/", "https://:pw@n1.example.net/"},
      {"https://@n1.example.net/", "https://n1.example.net/"},
      // Dot segments resolved, in all their spellings; empty segments kept.
      {"https://n1.example.net/a/./b/../c", "https://n1.example.net/a/c"},
      {"https://n1.example.net/a/%2e%2E/c", "https://n1.example.net/c"},
      {"https://n1.example.net/a/.%2e", "https://n1.example.net/"},
      {"https://n1.example.net/../../x", "https://n1.example.net/x"},
      {"https://n1.example.net/a/.", "https://n1.example.net/a/"},
      {"https://n1.example.net//a//", "https://n1.example.net//a//"},
      {"https://n1.example.net/a/..b/.c", "https://n1.example.net/a/..b/.c"},
      // Percent-encoding kept as written, case included; what may not stand
      // literally in a component is escaped.
      {"https://n1.example.net/%7e/%41%zz", "https://n1.example.net/%7e/%41%zz"},
      {"https://n1.example.net/caf\xC3\xA9?\xC3\xA9#\xC3\xA9",
       "https://n1.example.net/caf%C3%A9?%C3%A9#%C3%A9"},
      {"https://n1.example.net/a\"<>{}`^", "https://n1.example.net/a%22%3C%3E%7B%7D%60^"},
      {"https://n1.example.net/?a='b'&c=\"{}`", "https://n1.example.net/?a=%27b%27&c=%22{}`"},
      {"https://n1.example.net/?q=a\\b", "https://n1.example.net/?q=a\\b"},
      {"https://n1.example.net/#a'`\"", "https://n1.example.net/#a'%60%22"},
      {"https://n1.example.net/?q#f#g?", "https://n1.example.net/?q#f#g?"},
      {"https://n1.example.net/a@b:c", "https://n1.example.net/a@b:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<ParsedUrl> url = parse_absolute_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialize(), c.serialized);
    // The serialised form is a fixed point.
    std::optional<ParsedUrl> again = parse_absolute_url(url->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), c.serialized);
  }
}

TEST(UrlParse, SplitsIntoComponents) {
  std::optional<ParsedUrl> url = parse_absolute_url("HTTPS://u:p@[0::1]:8443/p/q?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  url = parse_absolute_url("http://h");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(url->query.has_value());
  EXPECT_FALSE(url->fragment.has_value());
}

TEST(UrlParse, RefusesWhatItCannotParse) {
  const std::string cases[] = {
      "",
      "n1.example.net/x",
      "//n1.example.net/x",
      "https:n1.example.net",
      "https:/n1.example.net",
      "https:///n1.example.net",
      "https:\\\\n1.example.net",
      "https://",
      "https://?x",
      "https://user@/",
      "https://:443/",
      // Schemes without a host or unknown to this parser.
      "file:///etc/passwd",
      "mailto:a@example.net",
      "javascript:alert(1)",
      "vondrel://localhost/",
      "1http://h/",
      "ht tp://h/",
      // Ports.
      "https://n1.example.net:65536/",
      "https://n1.example.net:8a/",
      "https://n1.example.net:-1/",
      "https://n1.example.net:443:443/",
      "http://127.0.0.1:8401.evil.example/",
      // Hosts.
      "https://n1.exa mple.net/",
      "https://n1%2eexample.net/",
      "https://b\xC3\xBC"
      "cher.example/",
      "https://*.example.net/",
      "https://n1.example.net\\@evil.example/",
      "https://[::1/",
      "https://[::1]x/",
      "https://::1/",
      "https://[1::2::3]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[1:2:3]/",
      "https://[::1.2.3]/",
      "https://[::01.2.3.4]/",
      "https://[12345::]/",
      "https://1.2.3.4.5/",
      "https://256.0.0.1/",
      "https://1.2.3.256.0/",
      "https://0x100000000/",
      "https://08.0.0.1/",
      "https://example.1/",
      // White space, control characters, backslashes before the query,
      // bytes that are not UTF-8.
      " https://n1.example.net/",
      "https://n1.example.net/ ",
      "https://n1.example.net/a\tb",
      "https://n1.example.net/a\nb",
      std::string("https://n1.example.net/\0", 24),
      "https://n1.example.net/a\\b",
      "https://n1.example.net/\xFF",
      "https://n1.example.net/?\xC3",
      "https://n1.example.net/#\xED\xA0\x80",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_absolute_url(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vondrel
