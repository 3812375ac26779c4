#include "assets/asset_server.hpp"

#include "assets/asset_origin.hpp"
#include "assets/content_type.hpp"

namespace vondrel {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kMainPage = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `pos`, or the length of its
// longest valid prefix (at least 1) negated when it is ill-formed, so that each
// maximal ill-formed subpart becomes one U+FFFD.
int utf8_sequence(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return -i;
    unsigned char c = byte(pos + i);
    bool ok = (i == 1) ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -i;
  }
  return length;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }

  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = utf8_sequence(bytes, pos);
    if (n > 0) {
      out.append(bytes, pos, static_cast<std::size_t>(n));
      pos += static_cast<std::size_t>(n);
    } else {
      out += kReplacementCharacter;
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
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
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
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
  const std::string candidates[] = {key, key + ".html", key + "/index.html",
                                    std::string(kMainPage)};

  AssetResponse response;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto content = table_.lookup(candidates[i])) {
      response.body = std::move(*content);
      response.key = candidates[i];
      break;
    }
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
