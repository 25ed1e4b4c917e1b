'use strict';
// Polling helpers: every wait has a deadline, so a test that waits for
// something that never happens fails with a message instead of hanging.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `predicate` (sync or async) until it returns a truthy value, which is
// then returned. Throws after `timeoutMs` with `what` and the last value seen.
async function waitUntil(predicate, { timeoutMs = 5000, intervalMs = 10, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await predicate();
    if (last) return last;
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last value: ${describe(last)})`);
    }
    await sleep(intervalMs);
  }
}

// Rejects if `promise` has not settled within `timeoutMs`.
async function withTimeout(promise, timeoutMs, what = 'operation') {
  let timer;
  try {
    return await Promise.race([
      promise,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} did not finish within ${timeoutMs} ms`)), timeoutMs);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

function describe(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

module.exports = { sleep, waitUntil, withTimeout };
