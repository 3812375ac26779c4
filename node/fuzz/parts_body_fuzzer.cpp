// The body of a store request, as any client may send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parts_body_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vondrel::fuzz::check_parts_body(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
