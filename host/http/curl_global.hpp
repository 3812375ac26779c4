#pragma once

namespace vondrel {

// Runs libcurl's global initialisation once per process (thread-safe); every
// part of the bridge calls it before its first libcurl call. Never undone.
void ensure_curl_global_init();

}  // namespace vondrel
