'use strict';
// A bounded soak: bench/soak.js for 30 s at 4,000 frames/s (two clients in
// one process, through the reference relay, every frame returned). Nothing
// may be refused or lost beyond a trace, and after a warm-up neither the
// relay nor the client process may grow in memory or descriptors: a leak
// per frame or per round trip shows within the run (120,000 frames).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const SOAK = path.join(__dirname, '..', '..', '..', 'bench', 'soak.js');
const SECONDS = 30;
const RATE = 4000;
const WARM_UP_S = 10;  // allocator, JIT and the relay's tables settle
// Measured: the relay stays within 0.3 MB and the client within about
// 1 MB after the warm-up (the 10-minute soak: 0.15 MB a minute). A copy
// kept per frame (600 bytes) would pass either bound within seconds.
const RELAY_GROWTH_MB = 8;
const CLIENT_GROWTH_MB = 16;
const LOSS_LIMIT = 0.005;

function runSoak() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SOAK, '--seconds', String(SECONDS), '--rate', String(RATE), '--every', '5',
      '--json'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const rows = [];
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      try { rows.push(JSON.parse(line)); } catch { /* not a row */ }
    });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`soak did not end: ${stderr.slice(-2000)}`)); },
      (SECONDS + 60) * 1000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`soak exited with ${code}: ${stderr.slice(-2000)}`));
      else resolve(rows);
    });
  });
}

describe('a bounded soak', { timeout: (SECONDS + 90) * 1000 }, () => {
  it(`${SECONDS} s at ${RATE} frames/s: nothing lost or refused, memory and descriptors flat`, async (t) => {
    const rows = await runSoak();
    const last = rows.at(-1);
    assert.ok(last?.done, `the soak gave no final row: ${JSON.stringify(rows.slice(-2))}`);
    const running = rows.filter((r) => !r.done && r.t > 0);
    const settled = running.filter((r) => r.t >= WARM_UP_S);
    assert.ok(settled.length >= 3, `too few rows after the warm-up: ${JSON.stringify(rows)}`);
    const lost = rows.reduce((n, r) => n + (r.lost ?? 0), 0);
    const judged = rows.reduce((n, r) => n + (r.checked ?? 0), 0);
    const first = settled[0];
    const end = settled.at(-1);
    t.diagnostic(`sent ${last.sent}, received ${last.received}, refused ${last.refused}, lost ${lost} of ${judged}; ` +
      `relay RSS ${first.relay.rssMb.toFixed(1)} -> ${end.relay.rssMb.toFixed(1)} MB, ` +
      `client RSS ${first.client.rssMb.toFixed(1)} -> ${end.client.rssMb.toFixed(1)} MB; ` +
      `round trip p99 of the last row ${end.rttP99Ms} ms`);
    assert.equal(last.refused, 0, 'frames refused by send()');
    assert.ok(judged > 0.9 * (SECONDS - 2) * RATE / 2, `only ${judged} round trips judged`);
    assert.ok(lost <= LOSS_LIMIT * judged, `${lost} of ${judged} frames never came back`);
    assert.ok(end.relay.rssMb - first.relay.rssMb < RELAY_GROWTH_MB,
      `relay RSS grew from ${first.relay.rssMb.toFixed(1)} to ${end.relay.rssMb.toFixed(1)} MB`);
    assert.ok(end.client.rssMb - first.client.rssMb < CLIENT_GROWTH_MB,
      `client RSS grew from ${first.client.rssMb.toFixed(1)} to ${end.client.rssMb.toFixed(1)} MB`);
    for (const side of ['relay', 'client']) {
      const fds = new Set(settled.map((r) => r[side].fds));
      assert.equal(fds.size, 1, `${side} descriptors changed after the warm-up: ${[...fds].join(', ')}`);
    }
  });
});
