#include "store/record_store.hpp"

#include <future>

#include "store/postgres/postgres_record_store.hpp"
#include "store/sqlite/sqlite_record_store.hpp"

namespace vondrel {

Error disk_full_error() { return Error::no_space("the node's disk is full"); }

Error store_unavailable_error() { return Error::unavailable("the database is unavailable"); }

Result<std::int64_t> RecordStore::restore_now(const RecordKey& key, std::int64_t version) {
  auto promise = std::make_shared<std::promise<Result<std::int64_t>>>();
  auto future = promise->get_future();
  Status queued = submit_restore(key, version, [promise](Result<WriteOutcome> outcome) {
    promise->set_value(outcome ? Result<std::int64_t>(outcome->version)
                               : Result<std::int64_t>(outcome.error()));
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
    postgres.account_quota = options.account_quota;
    auto store = PostgresRecordStore::open(postgres, options.connect_now);
    if (!store) return store.error();
    return std::unique_ptr<RecordStore>(std::move(*store));
  }
  SqliteRecordStore::Options sqlite;
  sqlite.database_file = options.sqlite_file;
  sqlite.history_versions = options.history_versions;
  sqlite.history_bytes = options.history_bytes;
  sqlite.account_quota = options.account_quota;
  auto store = SqliteRecordStore::open(sqlite);
  if (!store) return store.error();
  return std::unique_ptr<RecordStore>(std::move(*store));
}

}  // namespace vondrel
