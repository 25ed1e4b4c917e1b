'use strict';
// The link over a damaged network: two clients reach a relay through the
// fault proxy, which loses, duplicates or reorders their UDP datagrams. a
// sends numbered frames to b at a fixed rate through the relay's switch; b
// checks each one. A working link keeps delivering for the whole run about
// as many frames as independent datagram loss leaves whole, never a damaged
// frame and never one twice (also where the path reorders, so that QUIC
// declares late datagrams lost and the sender repairs them); a link that
// freezes shows as a long silence.
//
// Expectation: a frame of k datagrams crosses the proxy twice (a -> relay in
// a's flow `up`, relay -> b in b's flow `down`), so it arrives whole with
// probability (1 - up.loss)^k * (1 - down.loss)^k. Frames send() refused are
// not offered, and frames numbered after the last one that arrived may still
// wait in a's queue when the run ends, so the share is taken over the offered
// frames up to that last one; the silence check covers the tail.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient, datagramCount } = require('../helpers/fixtures');
const { startFaultProxy } = require('../helpers/fault_proxy');

// Frames per second, but at most about 800 datagrams a second: a lossy path
// carries less than a clean one (congestion control backs off on every
// loss), and these cases look for stalls, not for the path's capacity.
const RATE_HZ = 400;
const MAX_DATAGRAMS_PER_S = 800;
const TRAFFIC_MS = 4000;
// Fewer expected arrivals than this make the gaps between them too long to
// tell from a stall; then only the sender's side is watched for one.
const MIN_ARRIVALS_FOR_GAPS = 50;
// Register and its answer are datagrams: each try gets through both ways
// with probability (1 - p)^2, and tries follow 1, 2, 4, then every 8 s. At
// 5 % loss 6 s hold four tries (all failing with chance 1e-4); at 20 % a
// try fails with chance 0.36, so 40 s (eight tries, 3e-4) are allowed there
// though nearly every client registers within about 3 s.
const registerMs = (faults) => (Math.max(faults.up?.loss ?? 0, faults.down?.loss ?? 0) >= 0.2 ? 40000 : 6000);
// A silence is a stall when its length is this many mean arrival intervals
// (a chance of e^-20 per interval for a working link), but at least 1 s and
// at most 3 s.
const SILENCE_INTERVALS = 20;
const MIN_SILENCE_MS = 1000;
const MAX_SILENCE_MS = 3000;
// Each case draws its faults from SEED plus its index (shown in its
// results), so cases do not all lose the same early datagrams, and a run is
// replayed with the same TOLVANE_FAULT_SEED.
const SEED = Number(process.env.TOLVANE_FAULT_SEED ?? 20240601);
const lossBoth = (p) => ({ up: { loss: p }, down: { loss: p } });
const shuffle = { reorder: 0.1, reorderBy: 3, reorderMaxMs: 20, duplicate: 0.05 };
const reorderOnly = { reorder: 0.1 };

const CASES = [
  ...[0, 0.01, 0.05, 0.2].flatMap((p) =>
    [64, 1514, 9000].map((size) => ({ name: `${p * 100} % loss both ways, ${size}-byte frames`, size, faults: lossBoth(p) }))),
  ...[1514, 9000].flatMap((size) => [
    { name: `5 % loss up only, ${size}-byte frames`, size, faults: { up: { loss: 0.05 } } },
    { name: `5 % loss down only, ${size}-byte frames`, size, faults: { down: { loss: 0.05 } } },
  ]),
  ...[64, 1514, 9000].map((size) => ({
    name: `reordering and duplication both ways, no loss, ${size}-byte frames`,
    size,
    faults: { up: shuffle, down: shuffle },
  })),
  ...[64, 1514, 9000].map((size) => ({
    name: `10 % reordering both ways, no loss, ${size}-byte frames`,
    size,
    faults: { up: reorderOnly, down: reorderOnly },
  })),
];

// Fewest whole frames a working link delivers out of `offered`, with `share`
// expected to arrive: half the expectation, lowered to 4.5 standard
// deviations below it where so few are expected that half would be noise.
function leastDelivered(offered, share) {
  const mean = offered * share;
  return Math.max(0, Math.ceil(Math.min(0.5 * mean, mean - 4.5 * Math.sqrt(mean))));
}

// The silences of a run: stretches of the offer window [startedAt, endedAt]
// without an arriving frame, longest first. Time the client host itself was
// not running (its pauses) neither offered nor looked for frames, so it does
// not count.
//
// They are counted from the first arrival: the latency before it is no gap,
// and a link that never delivers fails the delivered count instead.
function silences(run) {
  const arrived = run.arrivals.map(([, at]) => at).filter((at) => at <= run.endedAt);
  const times = [arrived.length ? arrived[0] : run.startedAt, ...arrived.slice(1), run.endedAt];
  const paused = (from, to) =>
    run.pauses.reduce((sum, [p, q]) => sum + Math.max(0, Math.min(q, to) - Math.max(p, from)), 0);
  const out = [];
  for (let i = 1; i < times.length; i++) {
    const [from, to] = [times[i - 1], times[i]];
    out.push({ from, to, ms: to - from - paused(from, to) });
  }
  return out.sort((x, y) => y.ms - x.ms);
}

// Whether `name` reported isConnected() true for the whole of [from, to].
function connectedThroughout(changes, from, to) {
  let state = null;
  for (const c of changes) {
    if (c.at <= from) state = c.connected;
    else if (c.at <= to && !c.connected) return false;
  }
  return state === true;
}

// Reads the kernel's count of UDP datagrams dropped for lack of buffer
// room: loss nobody configured, shown beside the results.
function udpBufferDrops() {
  try {
    const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
    const [names, values] = lines.map((l) => l.split(/\s+/));
    return Number(values[names.indexOf('RcvbufErrors')]);
  } catch {
    return NaN;
  }
}

async function runCase(c, seed) {
  const relay = await startRelay([]);
  const proxy = await startFaultProxy({ target: relay, seed, ...c.faults });
  // Warnings only: info records every chunked frame.
  const host = await ClientHost.start({ log: 'warn' });
  const viaProxy = { url: proxy.url(), certHash: relay.certHash };
  try {
    const problems = [];
    const registerWithinMs = registerMs(c.faults);
    const registerStart = Date.now();
    const registered = await Promise.allSettled(
      ['a', 'b'].map(async (n) => {
        await connectClient(host, n, viaProxy, { timeoutMs: registerWithinMs });
        return Date.now() - registerStart;
      }));
    const unregistered = ['a', 'b'].filter((_, i) => registered[i].status === 'rejected');
    if (unregistered.length > 0) {
      problems.push(`${unregistered.join(' and ')} not registered within ${registerWithinMs} ms`);
      return { problems, summary: `seed ${seed}; not registered: ${unregistered.join(', ')}; proxy ${JSON.stringify(proxy.stats())}` };
    }

    const k = datagramCount(c.size);
    const rateHz = Math.min(RATE_HZ, Math.floor(MAX_DATAGRAMS_PER_S / k));
    const run = await host.stream({ from: 'a', to: 'b', size: c.size, rateHz, durationMs: TRAFFIC_MS });
    const share = (1 - (c.faults.up?.loss ?? 0)) ** k * (1 - (c.faults.down?.loss ?? 0)) ** k;
    const refused = new Set(run.refused);
    const seen = new Set();
    let repeated = 0;
    let refusedArrived = 0;
    let maxSeq = -1;
    for (const [seq] of run.arrivals) {
      if (seen.has(seq)) repeated++;
      seen.add(seq);
      if (refused.has(seq) || seq >= run.total) refusedArrived++;
      maxSeq = Math.max(maxSeq, seq);
    }
    const offered = run.total - run.refused.length;
    const offeredUpToLast = maxSeq < 0 ? offered : maxSeq + 1 - run.refused.filter((s) => s <= maxSeq).length;
    const delivered = seen.size;
    const least = leastDelivered(offeredUpToLast, share);
    const meanIntervalMs = 1000 / (rateHz * share);
    const stallMs = Math.min(MAX_SILENCE_MS, Math.max(MIN_SILENCE_MS, SILENCE_INTERVALS * meanIntervalMs));
    const gaps = silences(run);
    const longest = gaps[0];

    if (run.bad > 0) problems.push(`${run.bad} damaged frames`);
    // A path that reorders: QUIC declares a datagram lost once later ones
    // are acknowledged and the sender repairs it; when the first copy
    // arrives after all, the receiving end drops the second. The proxy's
    // own duplicates never get through QUIC. A frame arriving twice is a
    // fault on every path.
    if (repeated > 0) problems.push(`${repeated} frames arrived more than once`);
    if (refusedArrived > 0) problems.push(`${refusedArrived} frames arrived that send() had refused`);
    if (delivered < least) {
      problems.push(`${delivered} of ${offeredUpToLast} frames delivered, expected about ${(offeredUpToLast * share).toFixed(1)}, at least ${least}`);
    }
    // The sender's side: a connection that stops sending leaves send()
    // refusing every frame once the backlog is full.
    const acceptedAt = run.sentAt.filter((_, seq) => !refused.has(seq));
    const acceptGaps = [run.startedAt, ...acceptedAt, run.endedAt].map((at, i, all) => (i ? at - all[i - 1] : 0));
    const longestRefusal = Math.max(...acceptGaps);
    if (longestRefusal > MAX_SILENCE_MS) problems.push(`send() refused every frame for ${longestRefusal} ms`);
    const gapsTell = offeredUpToLast * share >= MIN_ARRIVALS_FOR_GAPS;
    for (const g of gapsTell ? gaps.filter((x) => x.ms > stallMs) : []) {
      const at = `${((g.from - run.startedAt) / 1000).toFixed(2)}-${((g.to - run.startedAt) / 1000).toFixed(2)} s`;
      problems.push(`no frame for ${g.ms} ms (${at}; allowed ${Math.round(stallMs)} ms)`);
      for (const name of ['a', 'b']) {
        if (connectedThroughout(run.changes[name], g.from, g.to)) problems.push(`${name} reported isConnected() all through that silence`);
      }
    }
    const attempts = ['a', 'b'].map((n) => run.changes[n].at(-1)?.attempts);
    const latency = run.arrivals.map(([seq, at]) => at - run.sentAt[seq]).sort((x, y) => x - y);
    const summary = [
      `seed ${seed}`,
      `delivered ${delivered}/${offered} offered (${delivered}/${offeredUpToLast} up to the last arrival, ` +
        `expected ${(100 * share).toFixed(1)} %, at least ${least})`,
      `refused ${run.refused.length}`,
      `arrived twice ${repeated}`,
      `${rateHz} frames/s`,
      `longest silence ${longest.ms} ms (allowed ${gapsTell ? Math.round(stallMs) : 'any: too few arrivals expected'})`,
      `longest run of refusals ${longestRefusal} ms`,
      `latency p50 ${latency[latency.length >> 1] ?? '-'} ms max ${latency.at(-1) ?? '-'} ms`,
      `attempts a ${attempts[0]} b ${attempts[1]}`,
      `registered after a ${registered[0].value} ms b ${registered[1].value} ms`,
      `host pauses ${run.pauses.length} (longest ${Math.max(0, ...run.pauses.map(([p, q]) => q - p))} ms)`,
      `proxy ${JSON.stringify(proxy.stats())}`,
    ].join('; ');
    return { problems, summary };
  } finally {
    await host.close();
    await proxy.close();
    await relay.stop();
  }
}

describe('the link through a lossy network', { timeout: 150000, concurrency: 5 }, () => {
  const dropsBefore = udpBufferDrops();
  after(() => {
    // Other processes share the counter; a rise here is a hint, not a verdict.
    console.log(`kernel UDP receive-buffer drops during this file: ${udpBufferDrops() - dropsBefore}`);
  });

  for (const [i, c] of CASES.entries()) {
    it(c.name, { timeout: 70000 }, async (t) => {
      const { problems, summary } = await runCase(c, SEED + i);
      t.diagnostic(summary);
      assert.deepEqual(problems, [], `${c.name}: ${summary}`);
    });
  }
});
