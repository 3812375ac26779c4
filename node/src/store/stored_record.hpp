// A record's current version together with the body that version holds, as
// the node read them at one moment: a reader is never told a version that
// belongs to another body.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {

struct StoredRecord {
  std::int64_t version = 0;  // counts the record's stores from 1 (record_store.hpp)
  std::string body;          // the canonical parts body of that version
};

}  // namespace vondrel
