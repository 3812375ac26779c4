#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vondrel {

// A request as the page describes it. Header pairs keep the page's order and
// spelling; the bridge validates and filters them when the request is created.
struct BridgeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // bytes, sent exactly; absent: no body
};

// The status line and headers of the final answer to a request.
struct ResponseHead {
  uint16_t status = 0;
  std::string status_text;  // the registered reason phrase of `status`; "" when none
  std::string url;          // after redirects
  // Lower-case names, one pair per header line, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t response_handle = 0;  // where the body waits to be read
  // The whole body, when it came with the head (HttpBridge::send's
  // whole_body_limit); response_handle is then released already.
  std::optional<std::string> whole_body;
};

// One pull of a response body.
struct BodyChunk {
  std::string bytes;
  bool end = false;  // the body is complete and every byte has been handed out
};

}  // namespace vondrel
