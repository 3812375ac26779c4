// What the screens are told when an operation the user started fails: one
// value per kind, with the text the user reads. The operations resolve to
// outcomes (a status or a failure kind); the controllers turn those they
// report into one of these and hand it to the view's `showFailure`, which
// alone decides how each is shown. Progress and the sync line's texts are
// not failures of this kind.
function failure(kind, text) {
  return Object.freeze({ kind, text });
}

export const Failure = Object.freeze({
  INCORRECT_PASSWORD: failure('incorrect-password', 'Incorrect Password.'),
  UNLOCK_FAILED: failure('unlock-failed', 'Unlock failed. Check connection.'),
  CANNOT_DECRYPT: failure(
    'cannot-decrypt',
    'Cannot decrypt this chat. Password may be wrong or data corrupted.',
  ),
  CHAT_DELETED: failure('chat-deleted', 'This chat has been deleted.'),
  LOAD_FAILED: failure('load-failed', 'Error loading chat.'),
  ALREADY_LISTED: failure('already-listed', 'You already have this chat.'),
});
