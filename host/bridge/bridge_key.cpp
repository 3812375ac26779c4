/*
 * Fills a buffer from the kernel's random source and spells it out as hex text.
 */
#include "bridge/bridge_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vondrel {

Result<std::string> create_bridge_key() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until the buffer is full.
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("cannot read the system's random source for the bridge key: ") +
                   std::strerror(errno)};
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0xF]);
  }
  return key;
}

}  // namespace vondrel
