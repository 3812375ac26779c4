#include "shell/secret_service_token_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vondrel {
namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      .name = kTokenSchemaName.data(),
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"deployment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Overwrites `text` in place before it is released.
void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

Error unreachable(GError* error) {
  std::string why = error ? error->message : "unknown error";
  g_clear_error(&error);
  return Error::unavailable("the secret store could not be reached: " + why);
}

// One call of the secret store in flight: answered once, by whichever comes
// first, the store's answer or the time limit. The store's callback holds
// the call; the limit's timer only looks it up.
template <class Outcome>
class PendingCall {
 public:
  PendingCall(std::function<void(Outcome)> done, std::chrono::milliseconds limit)
      : done_(std::move(done)), cancellable_(g_cancellable_new()), limit_(limit) {}
  ~PendingCall() {
    if (limit_source_) g_source_remove(limit_source_);
    g_object_unref(cancellable_);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Starts the time limit; `self` is this call.
  void start_limit(const std::shared_ptr<PendingCall>& self) {
    auto* watched = new std::weak_ptr<PendingCall>(self);
    limit_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit_.count()),
        [](gpointer data) -> gboolean {
          std::shared_ptr<PendingCall> call =
              static_cast<std::weak_ptr<PendingCall>*>(data)->lock();
          if (!call) return G_SOURCE_REMOVE;
          call->limit_source_ = 0;
          const long long seconds = (call->limit_.count() + 999) / 1000;
          call->answer(Error::unavailable("the secret store did not answer within " +
                                          std::to_string(seconds) + " s"));
          g_cancellable_cancel(call->cancellable_);
          return G_SOURCE_REMOVE;
        },
        watched, [](gpointer data) { delete static_cast<std::weak_ptr<PendingCall>*>(data); });
  }

  // The store has answered (or failed, or the call was cancelled after the
  // limit, when nobody hears this any more).
  void finish(Outcome outcome) {
    if (limit_source_) {
      g_source_remove(limit_source_);
      limit_source_ = 0;
    }
    answer(std::move(outcome));
  }

 private:
  void answer(Outcome outcome) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(outcome));
  }

  std::function<void(Outcome)> done_;  // emptied once answered
  GCancellable* cancellable_;
  std::chrono::milliseconds limit_;
  guint limit_source_ = 0;  // the limit's timer while it runs
};

// Starts a call: `begin(cancellable, callback, data)` starts the store's
// asynchronous operation, `end(result)` reads its outcome.
template <class Outcome, class Begin, class End>
void run_call(std::chrono::milliseconds limit, std::function<void(Outcome)> done, Begin begin,
              End end) {
  using Call = PendingCall<Outcome>;
  struct Held {
    std::shared_ptr<Call> call;
    End end;
  };
  auto call = std::make_shared<Call>(std::move(done), limit);
  call->start_limit(call);
  auto* held = new Held{call, std::move(end)};
  begin(
      call->cancellable(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        held->call->finish(held->end(result));
      },
      held);
}

class SecretServiceTokenStore final : public TokenStore {
 public:
  explicit SecretServiceTokenStore(SecretServiceTokenSettings settings)
      : settings_(std::move(settings)) {}

  void remember(std::string token, std::function<void(Status)> done) override {
    if (token.empty() || token.find('\0') != std::string::npos ||
        !g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr)) {
      wipe(token);
      return done(Error{"the token is not text the secret store can keep"});
    }
    GHashTable* attributes = attributes_table();
    run_call<Status>(
        settings_.answer_limit, std::move(done),
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          // The store's request takes its own copy of the token at once.
          secret_password_storev(token_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                 settings_.label.c_str(), token.c_str(), cancellable, callback,
                                 data);
        },
        [](GAsyncResult* result) -> Status {
          GError* error = nullptr;
          if (!secret_password_store_finish(result, &error)) return unreachable(error);
          return Status::success();
        });
    g_hash_table_unref(attributes);
    wipe(token);
  }

  void recall(std::function<void(Result<std::optional<std::string>>)> done) override {
    using Recalled = Result<std::optional<std::string>>;
    GHashTable* attributes = attributes_table();
    run_call<Recalled>(
        settings_.answer_limit, std::move(done),
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_password_lookupv(token_schema(), attributes, cancellable, callback, data);
        },
        [](GAsyncResult* result) -> Recalled {
          GError* error = nullptr;
          gchar* kept = secret_password_lookup_finish(result, &error);
          if (error) return unreachable(error);
          if (!kept) return std::optional<std::string>{};
          std::optional<std::string> token(kept);
          secret_password_free(kept);  // wipes the store's copy
          return token;
        });
    g_hash_table_unref(attributes);
  }

  void forget(std::function<void(Status)> done) override {
    GHashTable* attributes = attributes_table();
    run_call<Status>(
        settings_.answer_limit, std::move(done),
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_password_clearv(token_schema(), attributes, cancellable, callback, data);
        },
        [](GAsyncResult* result) -> Status {
          GError* error = nullptr;
          // False without an error: there was nothing to remove.
          secret_password_clear_finish(result, &error);
          if (error) return unreachable(error);
          return Status::success();
        });
    g_hash_table_unref(attributes);
  }

 private:
  // The item's attributes; the texts stay owned by the settings.
  GHashTable* attributes_table() const {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("application"),
                        const_cast<char*>(settings_.application.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("deployment"),
                        const_cast<char*>(settings_.deployment.c_str()));
    return attributes;
  }

  SecretServiceTokenSettings settings_;
};

}  // namespace

std::unique_ptr<TokenStore> open_secret_service_token_store(SecretServiceTokenSettings settings) {
  return std::make_unique<SecretServiceTokenStore>(std::move(settings));
}

}  // namespace vondrel
