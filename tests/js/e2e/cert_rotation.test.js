'use strict';
// A relay with --state-dir switching to its next certificate: the next hash
// is told ahead (--show-cert-hash, a log line, a metric), a link pinned to
// both hashes rides through the switch and new ones connect after it, and a
// link pinned to the old hash alone is refused once the relay serves the next.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { connect } = require('tolvane-link/link');
const { startRelay, RELAY_BIN } = require('../helpers/relay');
const { readMetrics } = require('../helpers/metrics');
const { withTimeout, waitUntil } = require('../helpers/wait');
const { numberedFrame, frameNumber } = require('../helpers/fixtures');

// Room for the checks before the switch, which take milliseconds.
const SWITCH_AFTER_S = 10;
const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const macBytes = (text) => text.split(':').map((h) => parseInt(h, 16));
const pins = (...hashes) => ({ serverCertificateHashes: hashes.map((value) => ({ algorithm: 'sha-256', value })) });
const shownHashes = (stateDir) =>
  execFileSync(RELAY_BIN, ['--show-cert-hash', '--state-dir', stateDir], { encoding: 'utf8' }).trim().split('\n');

// Sends one numbered frame and waits for the echoing relay to return it.
async function echoes(link, number) {
  const me = macBytes(link.mac);
  const back = new Promise((resolve) => {
    const onFrame = (frame) => {
      if (frameNumber(frame, BROADCAST, me, 64) !== number) return;
      link.off('frame', onFrame);
      resolve();
    };
    link.on('frame', onFrame);
  });
  assert.equal(link.send(numberedFrame(BROADCAST, me, 64, number)), true);
  await withTimeout(back, 8000, `echo of frame ${number}`);
}

describe('certificate rotation with --state-dir', { timeout: 60000 }, () => {
  let dir;
  let relay;
  const links = [];
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cert-rotation-')); });
  after(async () => {
    for (const link of links) await link.close();
    await relay?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const open = (options) => {
    const link = connect(relay.url, options);
    link.on('error', () => {});
    links.push(link);
    return link;
  };

  it('tells the next hash ahead; links pinned to both stay up across the switch, the old hash alone is refused', async () => {
    const stateDir = path.join(dir, 'state');
    // Two forwarding threads: the switch reaches both or neither.
    relay = await startRelay(['--echo', '--threads', '2', '--state-dir', stateDir, '--metrics', '127.0.0.1:0',
      '--certificate-switch-after', String(SWITCH_AFTER_S)]);
    const old = relay.certHash;

    const shown = shownHashes(stateDir);
    assert.equal(shown.length, 2, JSON.stringify(shown));
    assert.equal(shown[0], old, 'the first line is the served hash, as before');
    const next = shown[1];
    assert.match(next, /^[0-9a-f]{64}$/);
    assert.notEqual(next, old);
    const metrics = await readMetrics(relay);
    assert.equal(metrics[`tolvane_relay_certificate_next_info{sha256="${next}"}`], 1, JSON.stringify(metrics));
    assert.ok(metrics.tolvane_relay_certificate_switch_timestamp_seconds > Date.now() / 1000);
    await waitUntil(() => relay.stderrText.includes(`next certificate sha256 ${next}`), { what: 'the next hash logged' });

    const both = open(pins(old, next));
    await withTimeout(both.ready, 8000, 'ready before the switch');
    await echoes(both, 1);

    await waitUntil(() => relay.stdoutLines.includes(`cert-sha256 ${next}`), {
      timeoutMs: (SWITCH_AFTER_S + 10) * 1000, what: 'the switch to the next certificate',
    });
    assert.deepEqual(shownHashes(stateDir), [next], 'what is on disk is what is served');
    assert.equal(both.state, 'connected');
    await echoes(both, 2);

    const fresh = open(pins(old, next));
    await withTimeout(fresh.ready, 8000, 'a link pinned to both after the switch');
    const oldOnly = open({ ...pins(old) });
    await assert.rejects(withTimeout(oldOnly.ready, 8000, 'ready'), (error) =>
      error.code === 'ERR_TOLVANE_CERT_REJECTED' && /hash does not match/.test(error.message));
  });
});
