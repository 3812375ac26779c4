#include "api/record_calls.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/beast/http/field.hpp>

#include <memory>
#include <utility>

#include "api/parts_payload.hpp"
#include "api/record_version.hpp"

namespace vondrel {

namespace asio = boost::asio;

namespace {

// Queues a store on the record store's writer and completes, on the
// caller's executor, with its outcome once it has been committed (the new
// version, or the current one when `expected_version` did not match), or
// with the error it failed with (of kind busy when the writer did not take
// it). The record's copy in `cache` is dropped on the writer's thread before
// the store is acknowledged, and no copy read during the commit is kept.
template <class CompletionToken>
auto async_store(RecordStore& store, RecordCache& cache, RecordKey key, std::string account,
                 std::string body, std::optional<std::int64_t> expected_version,
                 CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result<WriteOutcome>)>(
      [&store, &cache, expected_version](auto handler, RecordKey key, std::string account,
                                         std::string body) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using Work = decltype(asio::make_work_guard(executor));
        struct Pending {
          Handler handler;
          Work work;
          RecordKey key;
        };
        auto pending = std::make_shared<Pending>(
            Pending{std::move(handler), asio::make_work_guard(executor), key});
        cache.writing(key);
        Status queued = store.submit_replace(
            std::move(key), std::move(account), std::move(body), expected_version,
            [pending, &cache](Result<WriteOutcome> outcome) {
              cache.written(pending->key, std::nullopt);
              Work work = std::move(pending->work);
              asio::post(asio::append(std::move(pending->handler), std::move(outcome)));
            });
        if (!queued) {
          cache.written(pending->key, std::nullopt);
          asio::post(
              asio::append(std::move(pending->handler), Result<WriteOutcome>(queued.error())));
        }
      },
      token, std::move(key), std::move(account), std::move(body));
}

}  // namespace

std::optional<MemoryBudget::Reservation> reserve_store_body(
    std::optional<std::uint64_t> declared_length, std::string_view account,
    NodeServices& services) {
  const std::uint64_t bytes = declared_length.value_or(services.config.max_body_bytes);
  return services.waiting.bodies.try_reserve(static_cast<std::size_t>(bytes), account);
}

Response refuse_busy(const Request& request, std::string_view message,
                     const NodeServices& services) {
  Response response = error_response(request, 503, message, services);
  response.set(boost::beast::http::field::retry_after, kRetryAfterSeconds);
  return response;
}

StoreFailureAnswer store_failure_answer(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::busy:
      return {503, error.message, false, false};
    case ErrorKind::unavailable:
      return {503, "the database is unavailable; retry shortly", true, false};
    case ErrorKind::no_space:
      return {507, "the node's disk is full; stores are refused until there is room", false, true};
    case ErrorKind::over_quota:
      return {403, error.message, false, false};
    case ErrorKind::other:
      break;
  }
  return {500, "storage failure", false, false};
}

// Bodies up to this size are checked on the event loop (a few tens of
// microseconds); larger ones on a worker thread.
constexpr std::size_t kInlineCheckBytes = 64 * 1024;

namespace {

// The answer to a read whose body and version are known: 200 with them,
// once it fits the bound on waiting answers.
Response answer_with_body(const Request& request, std::string text, std::int64_t version,
                          std::string_view account, NodeServices& services,
                          MemoryBudget::Reservation& answer_bytes) {
  auto reserved = services.waiting.answers.try_reserve(text.size(), account);
  if (!reserved)
    return refuse_busy(request, "the node holds too many unsent answers; retry shortly", services);
  answer_bytes = std::move(*reserved);
  services.metrics.count_read(text.size());
  Response response = json_response(request, 200, std::move(text), services);
  response.set(kRecordVersionHeader, std::to_string(version));
  return response;
}

// The answer to a read from the database: the record read (its body moved
// into the answer), {} at version 0 when none was, or the error.
Response answer_read(const Request& request, Result<std::optional<StoredRecord>>& read,
                     std::string_view account, NodeServices& services,
                     MemoryBudget::Reservation& answer_bytes) {
  if (!read && read.error().is(ErrorKind::unavailable))
    return refuse_busy(request, "the database is unavailable; retry shortly", services);
  if (!read) return error_response(request, 500, "storage failure", services);
  if (!read->has_value())
    return answer_with_body(request, "{}", 0, account, services, answer_bytes);
  StoredRecord& record = **read;
  return answer_with_body(request, std::move(record.body), record.version, account, services,
                          answer_bytes);
}

}  // namespace

asio::awaitable<Response> answer_get_current(const Request& request, const RecordKey& key,
                                             std::string_view account, NodeServices& services,
                                             MemoryBudget::Reservation& answer_bytes) {
  // A record kept in the cache is answered here, on the event loop: no
  // database read, no hop to a worker.
  // The version comes from the same copy (or the same row) as the body.
  if (auto kept = services.cache.find(key)) {
    services.metrics.count_cached_read();
    const RecordCache::Body& record = *kept;
    co_return answer_with_body(request, record ? record->body : std::string("{}"),
                               record ? record->version : 0, account, services, answer_bytes);
  }
  const RecordCache::Ticket ticket = services.cache.ticket(key);
  auto read = co_await services.workers.run([&services, &key, &ticket] {
    auto read = services.store.read_current(key);
    if (read && services.cache.enabled()) {
      services.cache.insert(
          key, ticket,
          read->has_value() ? std::make_shared<const StoredRecord>(**read) : RecordCache::Body());
    }
    return read;
  });
  co_return answer_read(request, read, account, services, answer_bytes);
}

asio::awaitable<Response> answer_get_before(const Request& request, const RecordKey& key,
                                            std::int64_t before, std::string_view account,
                                            NodeServices& services,
                                            MemoryBudget::Reservation& answer_bytes) {
  auto read = co_await services.workers.run(
      [&services, &key, before] { return services.store.read_before(key, before); });
  co_return answer_read(request, read, account, services, answer_bytes);
}

asio::awaitable<Response> answer_store(const Request& request, const RecordKey& key,
                                       std::optional<std::int64_t> expected_version,
                                       std::string_view account, std::string body,
                                       NodeServices& services) {
  const std::size_t bytes = body.size();
  auto check = [&body] {
    auto kept = canonical_parts_body(body);
    std::string().swap(body);  // the parts are taken: free the body at once
    return kept;
  };
  // A small body is checked where it arrived: handing it to a worker would
  // cost more than the check. A large one would hold up the event loop.
  Result<std::string> parts = Error{};
  if (bytes <= kInlineCheckBytes) {
    parts = check();
  } else {
    parts = co_await services.workers.run(check);
  }
  if (!parts) co_return error_response(request, 400, parts.error().message, services);
  // The account is charged what it stores: the canonical body's bytes.
  const std::uint64_t stored_bytes = parts->size();
  const auto charge = services.quota.charge(account, stored_bytes);
  if (!charge.allowed) {
    Response refused =
        error_response(request, 429, "this account's stores per minute are used up", services);
    refused.set(boost::beast::http::field::retry_after, std::to_string(charge.retry_after.count()));
    co_return refused;
  }
  auto stored = co_await async_store(services.store, services.cache, key, std::string(account),
                                     std::move(*parts), expected_version, asio::use_awaitable);
  if (!stored) {
    services.quota.refund(account, stored_bytes, charge);
    const StoreFailureAnswer failure = store_failure_answer(stored.error());
    if (failure.disk_full) services.metrics.count_disk_full_refusal();
    Response refused = error_response(request, failure.status, failure.message, services);
    if (failure.retry_after)
      refused.set(boost::beast::http::field::retry_after, kRetryAfterSeconds);
    co_return refused;
  }
  const std::string version = std::to_string(stored->version);
  if (!stored->applied) {
    // Nothing was stored: the bytes are given back, the store stays
    // counted (see AccountQuota::refund_bytes); no listener hears of it.
    services.quota.refund_bytes(account, stored_bytes, charge);
    Response changed = json_response(
        request, 409, "{\"error\":\"the record has changed\",\"version\":" + version + "}",
        services);
    changed.set(kRecordVersionHeader, version);
    co_return changed;
  }
  services.metrics.count_store(bytes);
  services.hub.publish(key, stored->version);
  Response stored_answer =
      json_response(request, 200, "{\"ok\":true,\"version\":" + version + "}", services);
  stored_answer.set(kRecordVersionHeader, version);
  co_return stored_answer;
}

}  // namespace vondrel
