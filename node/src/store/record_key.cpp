#include "store/record_key.hpp"

#include "common/utf8.hpp"

namespace vondrel {

RecordKey record_key_for(std::string_view account, std::string_view record_id) {
  if (record_id == kKeychainRecordId)
    return RecordKey{std::string(account), std::string(record_id)};
  return RecordKey{std::string(kSharedNamespace), std::string(record_id)};
}

Status check_record_id(std::string_view record_id, std::size_t max_bytes) {
  if (record_id.empty()) return Error{"recordId is empty"};
  if (record_id.size() > max_bytes) {
    return Error{"recordId is longer than " + std::to_string(max_bytes) + " bytes"};
  }
  if (!is_valid_utf8(record_id)) return Error{"recordId is not valid UTF-8"};
  if (record_id.find('\0') != std::string_view::npos)
    return Error{"recordId contains a NUL character"};
  return Status::success();
}

}  // namespace vondrel
