'use strict';
// Certificate pinning from JavaScript: hash texts that cannot be a SHA-256
// digest end the worker before any attempt; a well-formed but wrong digest
// makes every attempt fail, and the client keeps trying.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { waitUntil, sleep } = require('../helpers/wait');

describe('certificate hashes', { timeout: 40000 }, () => {
  let relay;
  before(async () => {
    relay = await startRelay(['--echo']);
  });
  after(async () => {
    await relay?.stop();
  });

  const UNUSABLE = [
    { name: '62 hex digits', hash: () => relay.certHash.slice(0, 62), record: '[WebTransport] Hash must be 32 bytes, got 31 bytes' },
    { name: '63 characters', hash: () => relay.certHash.slice(0, 63), record: '[WebTransport] Invalid hex hash: Odd number of digits' },
    { name: '"0x" and 64 digits', hash: () => `0x${relay.certHash}`, record: "[WebTransport] Invalid hex hash: Invalid character 'x' at position 1" },
    { name: 'the empty string', hash: () => '', record: '[WebTransport] Hash must be 32 bytes, got 0 bytes' },
    { name: '66 digits', hash: () => `${relay.certHash}00`, record: '[WebTransport] Hash must be 32 bytes, got 33 bytes' },
    { name: 'a space inside', hash: () => `${relay.certHash.slice(0, 10)} ${relay.certHash.slice(11)}`, record: "[WebTransport] Invalid hex hash: Invalid character ' ' at position 10" },
  ];

  for (const c of UNUSABLE) {
    it(`${c.name} ends the worker before any attempt`, async () => {
      const host = await ClientHost.start({ log: 'info' });
      try {
        const text = c.hash();
        await host.create('a', relay.url, text);
        const rec = await host.log.waitFor(c.record, { timeoutMs: 3000 });
        assert.equal(rec.level, 'ERROR');
        assert.equal(host.log.find(`[WebTransport] Using certificate hash: ${text}`, 'INFO').length, 1);
        await waitUntil(async () => (await host.send('a', Buffer.alloc(60))) === false, { timeoutMs: 3000, what: 'send() to fail' });
        await sleep(300);
        const s = await host.snapshot('a');
        assert.deepEqual(s, { status: 0, connected: false, registered: false, attempts: 0, ip: null, ipBytes: null });
        assert.deepEqual(host.log.find(/Starting connection|Connecting to/), []);
        assert.equal(await host.call('a', 'recv'), null);
      } finally {
        await host.close();
      }
    });
  }

  it('colons between the digits are accepted', async () => {
    const host = await ClientHost.start({ log: 'info' });
    try {
      const text = relay.certHash.toUpperCase().match(/../g).join(':');
      await host.create('b', relay.url, text);
      await waitUntil(async () => (await host.snapshot('b')).status === 2, { timeoutMs: 8000, what: 'status 2 with a colon-separated hash' });
      assert.equal(host.log.find(`[WebTransport] Using certificate hash: ${text}`, 'INFO').length, 1);
    } finally {
      await host.close();
    }
  });

  it('a wrong but well-formed hash fails every attempt and keeps trying', async () => {
    const host = await ClientHost.start({ log: 'info' });
    try {
      const last = relay.certHash.slice(-1) === '0' ? '1' : '0';
      const wrong = relay.certHash.slice(0, -1) + last;
      await host.create('a', relay.url, wrong);
      await host.watch('a', { intervalMs: 2 });
      const first = await host.log.waitFor(/^\[WebTransport\] Connection failed: ./, { timeoutMs: 12000 });
      assert.equal(first.level, 'ERROR');
      await host.log.waitFor('[WebTransport] Reconnection attempt 2 (delay was 2s)...', { level: 'INFO', timeoutMs: 5000 });
      await host.log.waitForCount(/^\[WebTransport\] Connection failed: ./, 2, { timeoutMs: 12000 });
      const changes = await host.unwatch('a');
      assert.ok(changes.every((c) => c.status === 0 && !c.connected && !c.registered), JSON.stringify(changes));
      const s = await host.snapshot('a');
      assert.ok(s.attempts >= 2, `attempts ${s.attempts}`);
      assert.deepEqual(host.log.find(/Scheduling reconnection|Heartbeat/), []);
    } finally {
      await host.close();
    }
  });

  it('no hash at all verifies against the trusted roots and rejects the self-signed relay', async () => {
    const host = await ClientHost.start({ log: 'info' });
    try {
      await host.create('a', relay.url);
      await host.log.waitFor(/^\[WebTransport\] Connection failed: ./, { level: 'ERROR', timeoutMs: 12000 });
      assert.deepEqual(host.log.find(/Using certificate hash/), []);
      const s = await host.snapshot('a');
      assert.equal(s.status, 0);
      assert.equal(s.connected, false);
      assert.equal(s.attempts, 1);
    } finally {
      await host.close();
    }
  });
});
