'use strict';
// Status, flags and identity of a client against the reference relay: the
// way from Disconnected through Connecting to Connected, the assigned
// address in both forms, and what a relay that assigns nothing (or
// something unusable) leaves behind.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost, hostWithRelayPerCase } = require('../helpers/relay_host');
const { waitUntil, sleep } = require('../helpers/wait');
const { connectClient } = require('../helpers/fixtures');

const MAC_TEXT = /^52:54(:[0-9a-f]{2}){4}$/;

describe('a client of a relay that assigns addresses', { timeout: 30000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--pool-start', '10.9.8.7'], { log: 'info,tolvane::napi_bindings=trace' }));
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('exports the status values', async () => {
    const { ConnectionStatus, exports } = await host.constants();
    assert.deepEqual(exports, ['ConnectionStatus', 'WebTransportClient']);
    assert.equal(ConnectionStatus.Disconnected, 0);
    assert.equal(ConnectionStatus.Connecting, 1);
    assert.equal(ConnectionStatus.Connected, 2);
  });

  it('goes 0 -> 1 -> 2 and then reports the assigned address in both forms', async () => {
    await host.create('a', relay.url, relay.certHash);
    await host.watch('a');
    await waitUntil(async () => (await host.snapshot('a')).status === 2, { timeoutMs: 8000, what: 'status 2' });
    await sleep(50);
    const changes = await host.unwatch('a');

    // Every state seen is one the supervisor can produce, in order.
    const statuses = changes.map((c) => c.status);
    assert.ok(statuses.every((s, i) => i === 0 || s >= statuses[i - 1]), `status went back: ${statuses}`);
    assert.equal(statuses[statuses.length - 1], 2);
    // status() and the flags are separate reads, so the worker may move on
    // between them: a flag read later can only be further along.
    for (const c of changes) {
      const fromFlags = c.registered ? 2 : c.connected ? 1 : 0;
      assert.ok(fromFlags >= c.status, JSON.stringify(c));
      if (c.status === 2) assert.equal(c.registered, true, JSON.stringify(c));
      // Connecting, if it was caught, had the connection up.
      if (c.status === 1) assert.equal(c.connected, true, JSON.stringify(c));
    }

    const s = await host.snapshot('a');
    assert.deepEqual(
      { status: s.status, connected: s.connected, registered: s.registered, attempts: s.attempts },
      { status: 2, connected: true, registered: true, attempts: 1 },
    );
    assert.equal(s.ip, '10.9.8.7');
    assert.deepEqual(s.ipBytes, [10, 9, 8, 7]);
  });

  it('has a locally administered MAC address that never changes', async () => {
    const first = await host.identity('a');
    assert.match(first.mac, MAC_TEXT);
    assert.equal(first.macBytes.length, 6);
    assert.deepEqual(first.macBytes.slice(0, 2), [0x52, 0x54]);
    assert.equal(first.mac, first.macBytes.map((b) => b.toString(16).padStart(2, '0')).join(':'));
    assert.deepEqual(await host.identity('a'), first);
  });

  it('logs its progress and sends a heartbeat at once', async () => {
    await host.log.waitFor('[WebTransport] Heartbeat sent', { level: 'TRACE' });
    assert.equal(host.log.find(`[WebTransport] Using certificate hash: ${relay.certHash}`, 'INFO').length, 1);
    assert.equal(host.log.find(`[WebTransport] Starting connection to ${relay.url}...`, 'INFO').length, 1);
    assert.equal(host.log.find(`[WebTransport] Connecting to ${relay.url}...`, 'INFO').length, 1);
    for (const r of host.log.records) assert.equal(r.target, 'tolvane::napi_bindings', r.line);
    assert.deepEqual(host.log.find(() => true, 'ERROR'), []);
  });

  it('gets the next address of the pool for a second client', async () => {
    await connectClient(host, 'b', relay);
    const s = await host.snapshot('b');
    assert.equal(s.ip, '10.9.8.8');
    assert.deepEqual(s.ipBytes, [10, 9, 8, 8]);
    const [a, b] = [await host.identity('a'), await host.identity('b')];
    assert.notEqual(a.mac, b.mac);
  });

  it('starts Disconnected with nothing learned', async () => {
    // Towards a relay that cannot answer yet: nothing can have been learned.
    await host.create('fresh', 'https://127.0.0.1:9/', relay.certHash);
    const s = await host.snapshot('fresh');
    assert.deepEqual(
      { status: s.status, connected: s.connected, registered: s.registered, ip: s.ip, ipBytes: s.ipBytes },
      { status: 0, connected: false, registered: false, ip: null, ipBytes: null },
    );
    assert.ok(s.attempts === 0 || s.attempts === 1, `attempts ${s.attempts}`);
    assert.equal(await host.call('fresh', 'recv'), null);
    assert.deepEqual(await host.call('fresh', 'recvAll'), []);
    await host.shutdown('fresh');
  });
});

describe('a relay that never assigns an address', { timeout: 30000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--no-assign'], { log: 'info,tolvane::napi_bindings=trace' }));
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('leaves the client Connecting, connected but not registered, with heartbeats going', async () => {
    await host.create('a', relay.url, relay.certHash);
    await waitUntil(async () => (await host.snapshot('a')).connected, { timeoutMs: 8000, what: 'connected' });
    await host.log.waitFor('[WebTransport] Heartbeat sent', { level: 'TRACE' });
    await sleep(1500);
    const s = await host.snapshot('a');
    assert.deepEqual(s, { status: 1, connected: true, registered: false, attempts: 1, ip: null, ipBytes: null });
    assert.deepEqual(host.log.find(/Connection lost|Scheduling reconnection/), []);
  });
});

// Control texts the relay sends in place of its Assigned message, and what
// the client makes of them.
const CONTROL_TEXTS = [
  { text: '{"type":"Assigned","ip":[10,0,0,256]}', status: 2, ip: null },
  { text: '{"type":"Assigned","ip":[10,0,0]}', status: 2, ip: null },
  { text: '{"type":"Assigned","ip":[10,0,0,]}', status: 2, ip: null },
  { text: '{"type":"Assigned","ip":[10,0,-0,2]}', status: 2, ip: null },
  { text: '{"type":"Assigned","ip": [10,0,0,2]}', status: 2, ip: null },
  { text: '{"type":"Assigned"}', status: 2, ip: null },
  { text: '{"ip":[192,168,1,20],"type":"Assigned","mask":24}', status: 2, ip: '192.168.1.20' },
  { text: '{"type":"Assigned","ip":[ 10 , 0 , 0 , 2 ]}', status: 2, ip: '10.0.0.2' },
  { text: '{"type":"Assigned","ip":[+10,0,0,02]}', status: 2, ip: '10.0.0.2' },
  { text: '{"type": "Assigned","ip":[10,0,0,2]}', status: 1, ip: null },
];

describe('Assigned messages with unusual contents', { timeout: 40000 }, () => {
  const suite = hostWithRelayPerCase({ log: 'info' });

  for (const [i, c] of CONTROL_TEXTS.entries()) {
    it(`${c.text} -> status ${c.status}, address ${c.ip}`, async () => {
      const { host } = suite;
      const relay = await suite.startRelay(['--control-text', c.text]);
      const name = `c${i}`;
      await host.create(name, relay.url, relay.certHash);
      await waitUntil(async () => (await host.snapshot(name)).connected, { timeoutMs: 8000, what: 'connected' });
      // The control text follows the session's start at once; give it time.
      await waitUntil(async () => (await host.snapshot(name)).status === c.status, { timeoutMs: 2000, what: `status ${c.status}` });
      await sleep(300);
      const s = await host.snapshot(name);
      assert.equal(s.status, c.status);
      assert.equal(s.registered, c.status === 2);
      assert.equal(s.connected, true);
      assert.equal(s.ip, c.ip);
      assert.deepEqual(s.ipBytes, c.ip && c.ip.split('.').map(Number));
      await host.shutdown(name);
    });
  }
});

describe('relay URLs in log records', { timeout: 20000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost([], { log: 'info' }));
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('show neither user-info nor query values', async () => {
    const url = `https://alice:s3cretpw@127.0.0.1:${relay.port}/link?token=t0psecret&room=lab42`;
    await host.create('a', url, relay.certHash);
    const rec = await host.log.waitFor(/^\[WebTransport\] Starting connection to /, { level: 'INFO' });
    await host.log.waitFor(/^\[WebTransport\] Connecting to /, { level: 'INFO' });
    await host.shutdown('a');
    const urlRecords = host.log.find(/127\.0\.0\.1/);
    assert.ok(urlRecords.length >= 2);
    for (const r of urlRecords) {
      assert.doesNotMatch(r.message, /alice|s3cretpw|t0psecret|lab42/, r.line);
    }
    assert.match(rec.message, /token=\*\*\*/);
    assert.match(rec.message, /room=\*\*\*/);
    assert.match(rec.message, new RegExp(`127\\.0\\.0\\.1:${relay.port}/link`));
  });
});
