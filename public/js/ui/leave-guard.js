// Closing or reloading the page loses what has not reached the nodes yet:
// the browser (or the desktop program) asks first while `hasUnsavedChanges()`.
export function guardLeaving(hasUnsavedChanges) {
  window.addEventListener('beforeunload', (event) => {
    if (!hasUnsavedChanges()) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
