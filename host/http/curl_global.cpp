/*
 * Concurrent first callers block in call_once until the one curl_global_init has returned.
 */
#include "http/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vondrel {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vondrel
