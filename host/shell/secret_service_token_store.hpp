#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge_router.hpp"

namespace vondrel {

// The name of the secret store's schema the remembered token is kept under.
inline constexpr std::string_view kTokenSchemaName = "org.vondrel.Hub.AccessToken";

struct SecretServiceTokenSettings {
  // The item's label, as the user's keyring manager shows it.
  std::string label;
  // The item's attributes: the program's identifier, and the deployment the
  // token was entered for (the origins its requests go to). A token is
  // recalled only by a program built for the same deployment, so it never
  // travels to nodes it was not made for.
  std::string application;
  std::string deployment;
  // How long a call may wait for the secret store before it fails.
  std::chrono::milliseconds answer_limit{10000};
};

// The remembered access token in the desktop's Secret Service
// (org.freedesktop.secrets on the session bus) through libsecret: one item
// of the schema kTokenSchemaName in the default collection. Every call is
// asynchronous on the GLib main context of the calling (window) thread, so a
// secret store that hangs holds up nothing; a call it has not answered
// within `answer_limit` is cancelled and fails with "the secret store did
// not answer within N s". The token is copied into the store's request and
// the program's own copy wiped; nothing of it is logged.
std::unique_ptr<TokenStore> open_secret_service_token_store(SecretServiceTokenSettings settings);

}  // namespace vondrel
