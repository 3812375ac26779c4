// How each failure (js/failures.js) is shown: a refused password on the
// unlock card, a failed unlock on its message line, everything else in an
// alert the user must dismiss.
import { Failure } from '../failures.js';
import { show } from './dom.js';
import { logToUI } from './status.js';

export function showFailure(failure) {
  switch (failure) {
    case Failure.INCORRECT_PASSWORD:
      show('unlock-container');
      logToUI(failure.text, true);
      return;
    case Failure.UNLOCK_FAILED:
      logToUI(failure.text, true);
      return;
    default:
      alert(failure.text);
  }
}
