#include "assets/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/content_type.hpp"
#include "deployment_settings.hpp"

namespace vondrel {
namespace {

constexpr char kOrigin[] = "vondrel://localhost";
const std::string kIndex = "<!DOCTYPE html>\r\n<html><body>main page</body></html>\r\n";
const std::string kInspector = "<!DOCTYPE html>\n<title>inspector</title>\n";
const std::string kMainJs = "document.addEventListener('DOMContentLoaded', () => {});\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR....";
const std::string kWasm = std::string("\0asm\x01\0\0\0", 8);
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of real Brotli streams, plus entries that do not decompress.
class FixtureTable {
 public:
  FixtureTable() {
    add("/index.html", compress(kIndex));
    add("/inspector.html", compress(kInspector));
    add("/js/main.js", compress(kMainJs));
    add("/css/style.css", compress("body { margin: 0; }\n"));
    add("/icons/icon-48.png", compress(kPng));
    add("/js/argon2.wasm", compress(kWasm));
    add("/icons/icon-48.svg", compress(kSvg));
    add("/notes.txt", compress("plain words\n"));
    add("/data/page.txt", compress("<html> looks like markup\n"));
    add("/broken", "\x1b\x00 not brotli at all");  // fails: next fallback
    add("/broken.html", compress("<p>the fallback</p>\n"));
    add("/truncated.js", compress(kMainJs).substr(0, 5));
    for (const auto& [key, stream] : streams_) {
      entries_.push_back(
          {key.c_str(), reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
    }
  }
  AssetTable table() const { return AssetTable(entries_); }

 private:
  void add(std::string key, std::string stream) { streams_.emplace_back(key, stream); }
  std::vector<std::pair<std::string, std::string>> streams_;
  std::vector<EmbeddedFile> entries_;
};

struct ServeCase {
  const char* url;
  const char* served_key;
  const char* content_type;
};

class AssetServerTest : public ::testing::Test {
 protected:
  FixtureTable fixture;
  AssetTable table = fixture.table();
  std::vector<std::string> debug_lines;
  AssetServer server{table, kOrigin,
                     [this](std::string_view line) { debug_lines.emplace_back(line); }};
};

TEST_F(AssetServerTest, ResolvesRequestPaths) {
  const ServeCase cases[] = {
      {"vondrel://localhost/", "/index.html", "text/html"},
      {"vondrel://localhost", "/index.html", "text/html"},
      {"vondrel://localhost/index.html/", "/index.html", "text/html"},
      {"vondrel://localhost/inspector", "/inspector.html", "text/html"},
      {"vondrel://localhost/css/", "/index.html", "text/html"},
      {"vondrel://localhost/css/style.css", "/css/style.css", "text/css"},
      {"vondrel://localhost/js/main.js?v=2#top", "/js/main.js", "text/javascript"},
      {"vondrel://localhost/js/main.js#frag?not-a-query", "/js/main.js", "text/javascript"},
      {"vondrel://localhost/js%2Fmain.js", "/js/main.js", "text/javascript"},
      {"vondrel://localhost/js\\main.js", "/js/main.js", "text/javascript"},
      {"vondrel://localhost//js//main.js", "/js/main.js", "text/javascript"},
      {"vondrel://localhost/./js/./main.js", "/js/main.js", "text/javascript"},
      {"vondrel://localhost/js/%6Dain.js", "/js/main.js", "text/javascript"},
      {"VONDREL://LOCALHOST/js/main.js", "/js/main.js", "text/javascript"},
      // ".." is kept as a segment, never resolved: no way out of the table.
      {"vondrel://localhost/css/../js/main.js", "/index.html", "text/html"},
      // Matches nothing: the main page, typed by its signature, not by ".js".
      {"vondrel://localhost/missing.js", "/index.html", "text/html"},
      {"vondrel://localhost/%FF%FE", "/index.html", "text/html"},
      // Outside the asset origin: the empty path.
      {"https://example.net/js/main.js", "/index.html", "text/html"},
      {"vondrel://localhost.example/js/main.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse response = server.serve(c.url);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.key, c.served_key);
    EXPECT_EQ(response.content_type, c.content_type);
  }
}

TEST_F(AssetServerTest, TypesBySignatureThenByExtension) {
  const ServeCase cases[] = {
      {"vondrel://localhost/icons/icon-48.png", "/icons/icon-48.png", "image/png"},
      {"vondrel://localhost/js/argon2.wasm", "/js/argon2.wasm", "application/wasm"},
      // SVG is never sniffed; its text would not be recognised anyway.
      {"vondrel://localhost/icons/icon-48.svg", "/icons/icon-48.svg", "image/svg+xml"},
      {"vondrel://localhost/notes.txt", "/notes.txt", "text/plain"},
      // Markup at the start wins over the ".txt" extension.
      {"vondrel://localhost/data/page.txt", "/data/page.txt", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse response = server.serve(c.url);
    EXPECT_EQ(response.key, c.served_key);
    EXPECT_EQ(response.content_type, c.content_type);
  }
}

TEST(ContentType, ExtensionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.css", "text/css"},
      {"/a.less", "text/css"},
      {"/a.sass", "text/css"},
      {"/a.styl", "text/css"},
      {"/a.csv", "text/csv"},
      {"/a.html", "text/html"},
      {"/a.ico", "image/vnd.microsoft.icon"},
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.json", "application/json"},
      {"/a.jsonld", "application/ld+json"},
      {"/a.mp4", "video/mp4"},
      {"/a.bin", "application/octet-stream"},
      {"/a.rtf", "application/rtf"},
      {"/a.svg", "image/svg+xml"},
      {"/a.txt", "text/plain"},
      {"/a.wasm", "text/html"},
      {"/a.png", "text/html"},
      {"/noextension", "text/html"},
      {"/v1.2/readme", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(content_type_for_extension(path), type) << path;
    // Content without a signature falls through to the extension.
    EXPECT_EQ(content_type_for("x = 1;\n", path), type) << path;
  }
}

TEST(ContentType, HtmlSignature) {
  const std::pair<const char*, bool> cases[] = {
      {"<!DOCTYPE html>", true}, {"  \r\n\t<!doctype HTML>", true},
      {"<html lang=en>", true},  {"<HEAD>", true},
      {"<!-- note -->", true},   {"<p>x</p>", true},
      {"<pre>", false},          {"<htmlx>", false},
      {"html", false},           {"", false},
  };
  for (const auto& [text, html] : cases) {
    EXPECT_EQ(sniff_content_type(text) == "text/html", html) << '"' << text << '"';
  }
}

TEST_F(AssetServerTest, HeadersCarryOriginAndNoPolicy) {
  AssetResponse response = server.serve("vondrel://localhost/js/main.js");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0].first, "Content-Type");
  EXPECT_EQ(response.headers[0].second, "text/javascript");
  EXPECT_EQ(response.headers[1].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(response.headers[1].second, kOrigin);
  EXPECT_EQ(response.body, kMainJs);
}

TEST_F(AssetServerTest, BodyIsTheFileUnchanged) {
  EXPECT_EQ(server.serve("vondrel://localhost/").body, kIndex);  // CR LF kept
  EXPECT_EQ(server.serve("vondrel://localhost/icons/icon-48.png").body, kPng);
}

TEST_F(AssetServerTest, FallbacksWriteOneDebugLineEach) {
  server.serve("vondrel://localhost/inspector");
  ASSERT_EQ(debug_lines.size(), 1u);
  EXPECT_NE(debug_lines[0].find("/inspector "), std::string::npos);
  EXPECT_NE(debug_lines[0].find("/inspector.html"), std::string::npos);

  debug_lines.clear();
  server.serve("vondrel://localhost/nothing/here");
  ASSERT_EQ(debug_lines.size(), 3u);
  EXPECT_NE(debug_lines[0].find("/nothing/here.html"), std::string::npos);
  EXPECT_NE(debug_lines[1].find("/nothing/here/index.html"), std::string::npos);
  EXPECT_NE(debug_lines[2].find("trying /index.html"), std::string::npos);

  debug_lines.clear();
  server.serve("vondrel://localhost/js/main.js");
  EXPECT_TRUE(debug_lines.empty());
}

TEST_F(AssetServerTest, UndecompressableEntryCountsAsAbsent) {
  AssetResponse response = server.serve("vondrel://localhost/broken");
  EXPECT_EQ(response.key, "/broken.html");
  EXPECT_EQ(response.body, "<p>the fallback</p>\n");
  EXPECT_EQ(response.content_type, "text/html");

  response = server.serve("vondrel://localhost/truncated.js");
  EXPECT_EQ(response.key, "/index.html");
  EXPECT_EQ(response.content_type, "text/html");
}

TEST(AssetKey, NormalisesPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/a//b/", "/a/b"},
      {"/a/./b/../c", "/a/b/../c"},
      {"\\a\\b", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/a%5Cb", "/a/b"},
      {"/%2e/a", "/a"},
      {"/sp%20ace", "/sp ace"},
      {"/100%", "/100%"},
      {"/bad%zz", "/bad%zz"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"%FF", "\xEF\xBF\xBD"},
      {"a%C3", "a\xEF\xBF\xBD"},                              // truncated sequence
      {"%C3%28", "\xEF\xBF\xBD("},                            // bad continuation: only the lead
      {"%E2%82%AC", "\xE2\x82\xAC"},                          // euro sign stays
      {"%E2%82", "\xEF\xBF\xBD"},                             // one U+FFFD for the maximal subpart
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(EmbeddedAssetTable, EveryEntryDecompressesAndPageCarriesDeploymentPolicy) {
  const AssetTable& table = AssetTable::embedded();
  ASSERT_FALSE(table.entries().empty());
  for (const auto& entry : table.entries()) {
    EXPECT_TRUE(table.lookup(entry.key).has_value()) << entry.key;
  }
  for (const char* key : {"/index.html", "/inspector.html", "/css/style.css", "/js/inspector.js",
                          "/icons/icon-48.png"}) {
    EXPECT_TRUE(table.contains(key)) << key;
  }
  AssetServer server(table, kOrigin);
  AssetResponse page = server.serve("vondrel://localhost/");
  EXPECT_EQ(page.key, "/index.html");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find(VONDREL_PAGE_CSP), std::string::npos);
  EXPECT_EQ(page.body.find("@VONDREL"), std::string::npos);
}

}  // namespace
}  // namespace vondrel
