#pragma once

#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

// The content of a "data:" URL.
struct DataUrlContent {
  std::string content_type;  // "text/plain;charset=US-ASCII" when the URL names none
  std::string body;          // decoded bytes
};

// Decodes `url`, which must start with "data:" (any case):
// "data:[<media type>][;base64],<data>". The data is percent-decoded, then
// base64-decoded when the media type part ends in ";base64" (ASCII white
// space in the base64 text is ignored, padding is optional). A media type
// starting with ";" gets "text/plain" in front. Fails, saying why, when there
// is no "," or the base64 text is not valid.
Result<DataUrlContent> decode_data_url(std::string_view url);

}  // namespace vondrel
