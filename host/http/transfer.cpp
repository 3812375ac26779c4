#include "http/transfer.hpp"

#include <algorithm>
#include <string_view>

#include "common/ascii.hpp"
#include "http/header_rules.hpp"
#include "http/request_target.hpp"

namespace vondrel {
namespace {

bool is_network_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

// libcurl's own words for a failure: its error buffer, or the code's text.
std::string detail_of(CURLcode code, const char* error_buffer) {
  return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::string BodyBuffer::take(std::size_t max) {
  const std::size_t count = std::min(size(), max);
  std::string taken = bytes_.substr(start_, count);
  start_ += count;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ >= kBodyBufferLimit / 4) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
  return taken;
}

void BodyBuffer::release() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  start_ = 0;
}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

Transfer& Transfer::of(CURL* easy) {
  Transfer* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  return *transfer;
}

void Transfer::clear_for_next_hop(std::string next_url) {
  if (easy) curl_easy_cleanup(easy);
  easy = nullptr;
  curl_slist_free_all(header_list);
  header_list = nullptr;
  error_buffer[0] = '\0';
  url = std::move(next_url);
  status = 0;
  headers.clear();
  location.clear();
}

std::string Transfer::send_failure_text(CURLcode code) const {
  if (is_network_failure(code)) return "error sending request for url (" + url + ")";
  return "request for url (" + url + ") failed: " + detail_of(code, error_buffer);
}

std::string Transfer::body_failure_text(CURLcode code) const {
  return "error reading a body from connection: " + detail_of(code, error_buffer);
}

// A redirect status with a location that is not empty; the first location
// header counts.
std::string Transfer::redirect_location() const {
  if (!is_redirect_status(status)) return {};
  auto location = std::find_if(headers.begin(), headers.end(),
                               [](const auto& header) { return header.first == "location"; });
  return location == headers.end() ? std::string() : location->second;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (transfer.head_complete || transfer.released) return total;  // trailers

  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts an answer: "HTTP/1.1 200 OK", "HTTP/2 200".
    transfer.headers.clear();
    transfer.status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 &&
          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        transfer.status =
            static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
      }
    }
    return total;
  }
  if (line.empty()) {
    // The end of a header section: informational answers are not the final
    // answer, and neither is a redirect. libcurl follows none: the hop stops
    // here (its body is of no use) and the worker decides whether the
    // location may be reached.
    if (transfer.status < 200) return total;
    transfer.location = transfer.redirect_location();
    if (!transfer.location.empty()) return 0;
    return transfer.owner_.head_arrived(transfer) ? total : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!transfer.headers.empty()) {
      transfer.headers.back().second.append(" ").append(trim_optional_whitespace(line));
    }
    return total;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name = ascii_lower(line.substr(0, colon));
  if (name == "set-cookie") transfer.saw_set_cookie = true;
  transfer.headers.emplace_back(std::move(name),
                                std::string(trim_optional_whitespace(line.substr(colon + 1))));
  return total;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (transfer.released) return 0;            // stops the transfer
  if (!transfer.head_complete) return total;  // the body of an answer that is not the final one
  if (transfer.body.size() >= kBodyBufferLimit) {
    // libcurl keeps these bytes and offers them again after the pause.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.body.append(data, total);
  transfer.owner_.body_arrived(transfer);
  return total;
}

}  // namespace vondrel
