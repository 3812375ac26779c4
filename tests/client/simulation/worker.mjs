// Runs a share of the seeds in a worker thread and posts each run's result
// (without its trace) back.
import { parentPort, workerData } from 'node:worker_threads';
import { loadPage, simulate } from './scenario.mjs';

const page = await loadPage(workerData.www);
for (const seed of workerData.seeds) {
  const { lines, ...result } = await simulate(page, seed, { kinds: workerData.kinds });
  parentPort.postMessage({ ...result, events: lines.length });
}
