#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.hpp"

namespace vondrel {

// One answer of the asset origin.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string key;  // the table entry that was served
};

// Receives the debug lines written while a request falls back.
using DebugLog = std::function<void(std::string_view line)>;

// Answers the web view's requests for the asset origin from an AssetTable.
// Every request resolves: a path that matches nothing gets `/index.html`.
class AssetServer {
 public:
  // `table` must outlive the server. `origin` is the asset origin without a
  // trailing slash ("vondrel://localhost").
  AssetServer(const AssetTable& table, std::string origin, DebugLog debug = {});

  // Serves one request URL (absolute, as the web view asked for it).
  AssetResponse serve(std::string_view url) const;

  // The path of `url` within the asset origin, query and fragment cut off;
  // nothing for a URL outside the origin.
  std::optional<std::string> path_within_origin(std::string_view url) const;

  bool is_on_origin(std::string_view url) const { return path_within_origin(url).has_value(); }

 private:
  const AssetTable& table_;
  std::string origin_;
  DebugLog debug_;
};

// Turns a request path into a table key: one trailing "/" removed,
// percent-decoded (invalid UTF-8 becomes U+FFFD), empty → "index.html",
// split at "/" and "\", empty and "." segments dropped, ".." kept as is,
// joined behind a leading "/".
std::string asset_key_for_path(std::string_view path);

// Percent-decodes `text`; "%" not followed by two hex digits stays literal.
// Byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace vondrel
