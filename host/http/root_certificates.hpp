#pragma once

#include <cstddef>
#include <string_view>

namespace vondrel {

// The public root certificates every HTTPS answer must chain to, as PEM text,
// fixed when the program is built (from Debian's ca-certificates bundle). The
// system's certificate store is never consulted at run time.
extern const std::string_view kBuiltInRootCertificates;

// How many certificates kBuiltInRootCertificates holds.
extern const std::size_t kBuiltInRootCertificateCount;

}  // namespace vondrel
