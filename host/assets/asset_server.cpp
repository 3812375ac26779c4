/*
 * Answers asset requests from the table. The URL is reduced to its path, the path to a normalized
 * key, and the key to a short list of candidates, the first of which found in the table is served.
 * The main page comes last in that list, so unknown paths fall back to it.
 */
#include "assets/asset_server.hpp"

#include "assets/asset_origin.hpp"
#include "assets/content_type.hpp"
#include "common/percent_encoding.hpp"
#include "common/utf8.hpp"

namespace vondrel {
namespace {

constexpr std::string_view kMainPage = "/index.html";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  // Decoding comes first because a character may be spread over several escapes: "%E2%82%AC" is
  // valid only once joined.
  return replace_invalid_utf8(percent_decode_lenient(text));
}

std::string asset_key_for_path(std::string_view path) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  std::string_view rest = decoded;
  if (rest.empty()) {
    rest = "index.html";
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }

  std::string key;
  std::size_t start = 0;
  while (start <= rest.size()) {
    // The split follows decoding, so escaped separators count too: "/a%2Fb" gives "/a/b".
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  // "/" became "index.html" above, but "//" still has a slash after the trimming, leaves no
  // segment and ends up as "/".
  return key.empty() ? "/" : key;
}

AssetServer::AssetServer(const AssetTable& table, std::string origin, DebugLog debug)
    : table_(table), origin_(std::move(origin)), debug_(std::move(debug)) {}

std::optional<std::string> AssetServer::path_within_origin(std::string_view url) const {
  return vondrel::path_within_origin(origin_, url);
}

AssetResponse AssetServer::serve(std::string_view url) const {
  // A URL outside the asset origin counts as the empty path.
  const std::string key = asset_key_for_path(path_within_origin(url).value_or(""));
  // "/about" is tried as "/about", "/about.html", "/about/index.html" and finally "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html",
                                    std::string(kMainPage)};

  AssetResponse response;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto content = table_.lookup(candidates[i])) {
      response.body = std::move(*content);
      response.key = candidates[i];
      break;
    }
    // The last candidate has no successor to name, and the index test keeps `i + 1` inside the
    // array.
    if (debug_ && i + 1 < std::size(candidates)) {
      debug_("asset " + candidates[i] + " not found, trying " + candidates[i + 1]);
    }
  }
  // An empty table or a corrupt main page leaves the body empty; the status
  // stays 200 and the type follows the requested path, as for any entry.
  response.content_type = content_type_for(response.body, key);
  response.headers = {{"Content-Type", response.content_type},
                      {"Access-Control-Allow-Origin", origin_}};
  return response;
}

}  // namespace vondrel
