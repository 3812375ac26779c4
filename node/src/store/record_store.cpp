#include "store/record_store.hpp"

#include <future>

#include "store/postgres/postgres_record_store.hpp"
#include "store/sqlite/sqlite_record_store.hpp"

namespace vondrel {
namespace {

constexpr std::string_view kDiskFullMessage = "the node's disk is full";
constexpr std::string_view kUnavailableMessage = "the database is unavailable";

}  // namespace

bool is_disk_full(const Error& error) { return error.message == kDiskFullMessage; }

Error disk_full_error() { return Error{std::string(kDiskFullMessage)}; }

bool is_store_unavailable(const Error& error) { return error.message == kUnavailableMessage; }

Error store_unavailable_error() { return Error{std::string(kUnavailableMessage)}; }

Result<std::int64_t> RecordStore::restore_now(const RecordKey& key, std::int64_t version) {
  auto promise = std::make_shared<std::promise<Result<std::int64_t>>>();
  auto future = promise->get_future();
  Status queued = submit_restore(key, version, [promise](Result<std::int64_t> outcome) {
    promise->set_value(std::move(outcome));
  });
  if (!queued) return queued.error();
  return future.get();
}

Result<std::unique_ptr<RecordStore>> open_record_store(const RecordStoreOptions& options) {
  if (options.database_url) {
    PostgresRecordStore::Options postgres;
    postgres.conninfo = *options.database_url;
    postgres.history_versions = options.history_versions;
    postgres.history_bytes = options.history_bytes;
    auto store = PostgresRecordStore::open(postgres, options.connect_now);
    if (!store) return store.error();
    return std::unique_ptr<RecordStore>(std::move(*store));
  }
  SqliteRecordStore::Options sqlite;
  sqlite.database_file = options.sqlite_file;
  sqlite.history_versions = options.history_versions;
  sqlite.history_bytes = options.history_bytes;
  auto store = SqliteRecordStore::open(sqlite);
  if (!store) return store.error();
  return std::unique_ptr<RecordStore>(std::move(*store));
}

}  // namespace vondrel
