'use strict';
// A link with a frame listener keeps the process alive until unref().
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { startRelay } = require('../helpers/relay');
const { withTimeout, sleep } = require('../helpers/wait');

const CHILD = `
const { connect } = require(${JSON.stringify(path.resolve(__dirname, '..', '..', '..', 'link.js'))});
const [url, certHash, mode] = process.argv.slice(1);
const link = connect(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: certHash }] });
link.on('frame', () => {});
link.ready.then(() => {
  if (mode === 'unref') link.unref();
  console.log('ready');
});
`;

function runChild(relay, mode) {
  const child = spawn(process.execPath, ['-e', CHILD, relay.url, relay.certHash, mode], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve) => child.stdout.on('data', () => out.includes('ready') && resolve()));
  return { child, exited, ready };
}

describe('keeping the process alive', { timeout: 60000 }, () => {
  let relay;
  before(async () => { relay = await startRelay([]); });
  after(async () => { await relay?.stop(); });

  it('unref() lets the process exit while the link is up', async () => {
    const { exited, ready } = runChild(relay, 'unref');
    await withTimeout(ready, 10000, 'child ready');
    assert.deepEqual(await withTimeout(exited, 10000, 'child exit'), { code: 0, signal: null });
  });

  it('without unref() the link holds the process open', async () => {
    const { child, exited, ready } = runChild(relay, 'ref');
    try {
      await withTimeout(ready, 10000, 'child ready');
      await sleep(1500);
      assert.equal(child.exitCode, null, 'still running');
    } finally {
      child.kill('SIGKILL');
      await exited;
    }
  });
});
