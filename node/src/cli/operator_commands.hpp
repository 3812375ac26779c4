// The operator's commands besides `serve`: issuing tokens, creating the
// issuer's key pair or the shared secret, looking at and restoring earlier versions of a
// record, and showing what an account keeps. Each prints its result on standard output, problems on
// standard error, and returns the process exit status (0 done, 1 failed, 2 bad usage).
#pragma once

#include "cli/cli.hpp"

namespace vondrel {

// Prints the account's tokens on one line: with a signing key one slot
// token per slot, joined by '~'; with the shared secret one token of the
// earlier form. Expiry: --expires-at, else now plus --days (default 30) days.
int run_token_issue(const TokenIssueCommand& command);

// Creates the token issuer's key pair; refuses to overwrite either file.
int run_signing_key_create(const SigningKeyCreateCommand& command);

// Creates a new secret file (mode 0600); refuses to overwrite one.
int run_secret_create(const SecretCreateCommand& command);

// Prints the record's versions, newest first, one per line:
// VERSION<TAB>STORED_AT (UTC)<TAB>BYTES<TAB>current|earlier
int run_history_list(const HistoryListCommand& command);

// Makes an earlier version the current one again, as a new version. Safe
// while the node runs (the database takes one writer at a time); the node's
// listen streams are not told. A restore drops no version: the node trims
// the record's history to its --history setting at the next store.
int run_history_restore(const HistoryRestoreCommand& command);

// Prints what the account keeps, one `NAME<TAB>VALUE` line each:
// current, history and total (bytes), then quota (bytes, or `none`) when
// --config or --account-quota tells it.
int run_quota_show(const QuotaShowCommand& command);

}  // namespace vondrel
