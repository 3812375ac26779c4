// The safety net for a test or benchmark process that ends before its own
// clean-up runs: every child still in the set is killed, by id, as the
// process exits.
//
//   const running = killedAtExit();
//   running.add(child);                       // a ChildProcess
//   child.on('close', () => running.delete(child));

/** A new set of child processes that get SIGKILL, by id, when this process exits. */
export function killedAtExit() {
  const running = new Set();
  process.on('exit', () => {
    for (const child of running) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
  return running;
}
