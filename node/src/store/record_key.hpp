// Where a record lives on a node: a namespace and a record id.
//
// The keychain's id, `keychain`, is the same text for every user, so each
// account's keychain lives in that account's private namespace. Every other
// record id (chat rooms) lives in the one shared namespace: knowing a room's
// random id is what admits a member, and its content is encrypted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

inline constexpr std::string_view kKeychainRecordId = "keychain";
// The shared namespace's name. Account names are never empty, so it cannot
// collide with a private namespace.
inline constexpr std::string_view kSharedNamespace = "";

struct RecordKey {
  std::string space;  // kSharedNamespace, or the owning account's name
  std::string id;

  bool operator==(const RecordKey&) const = default;
};

struct RecordKeyHash {
  std::size_t operator()(const RecordKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.space);
    const std::size_t b = std::hash<std::string>{}(key.id);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// The key of `record_id` as seen by `account` (a valid account name).
RecordKey record_key_for(std::string_view account, std::string_view record_id);

// Checks a record id taken from a request: not empty, at most `max_bytes`
// bytes, well-formed UTF-8, no NUL character.
Status check_record_id(std::string_view record_id, std::size_t max_bytes);

}  // namespace vondrel
