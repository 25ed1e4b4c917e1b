'use strict';
// send, recv, recvAll and shutdown on clients whose relay is unreachable.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runNode } = require('../helpers/child');
const { waitUntil } = require('../helpers/wait');

const root = path.resolve(__dirname, '../../..');
const { WebTransportClient } = require(root);

// Nothing listens there: the worker keeps retrying and keeps its queue end.
const URL = 'https://127.0.0.1:9/';
const MAX_FRAME = 229500;
const RECORD_LAYOUT = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN|INFO|DEBUG|TRACE) tolvane::[a-z_:]+\] /;

function withClient(t) {
  const client = new WebTransportClient(URL);
  t.after(() => client.shutdown());
  return client;
}

// Runs `body` (source text using `C` and `client`) in a child node process.
function runClientScript(body, options) {
  const script = `
    const { WebTransportClient: C } = require(${JSON.stringify(root)});
    const client = new C(${JSON.stringify(URL)});
    ${body}
  `;
  return runNode(['-e', script], { timeoutMs: 15000, ...options });
}

test('a new client has nothing to receive', (t) => {
  const client = withClient(t);
  assert.equal(client.recv(), null);
  assert.deepEqual(client.recvAll(), []);
  assert.equal(client.recv(1, 2, 3), null, 'extra arguments are ignored');
});

test('frames of every size up to the limit are queued while no session is up', async (t) => {
  const client = withClient(t);
  for (const size of [0, 1, 950, 951, 1800, 1801, 2000, MAX_FRAME]) {
    await t.test(`${size} bytes`, () => {
      const frame = Buffer.alloc(size, size & 0xff);
      assert.equal(client.send(frame), true);
    });
  }
});

test('while no session is up, send refuses frames beyond a backlog of 4096 datagrams', (t) => {
  const client = withClient(t);
  const BACKLOG = 4096;
  // Each 2000-byte frame is three datagrams.
  let accepted = 0;
  while (client.send(Buffer.alloc(2000, 7))) accepted += 1;
  assert.equal(accepted, Math.floor(BACKLOG / 3));
  // Whatever still fits goes in whole: a one-datagram frame takes a slot left over.
  const left = BACKLOG - accepted * 3;
  for (let i = 0; i < left; i++) assert.equal(client.send(Buffer.alloc(10)), true);
  assert.equal(client.send(Buffer.alloc(0)), false);
});

test('send accepts any Uint8Array view, including a slice of a larger buffer', (t) => {
  const client = withClient(t);
  const backing = new Uint8Array(4096);
  assert.equal(client.send(backing.subarray(100, 1600)), true);
  assert.equal(client.send(Buffer.from('frame')), true);
  assert.equal(client.send(Buffer.alloc(60), 'extra', 42), true);
});

test('send of something that is not a Buffer throws and queues nothing', async (t) => {
  const client = withClient(t);
  const REF = 'Failed to create reference from Buffer';
  const INFO = 'Failed to get Buffer pointer and length';
  const cases = [
    { name: 'no argument', args: [], message: REF },
    { name: 'undefined', args: [undefined], message: REF },
    { name: 'number', args: [42], message: REF },
    { name: 'string', args: ['frame bytes'], message: REF },
    { name: 'plain object', args: [{ length: 10 }], message: INFO },
    { name: 'Array of numbers', args: [[1, 2, 3]], message: INFO },
    { name: 'ArrayBuffer', args: [new ArrayBuffer(16)], message: INFO },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(() => client.send(...c.args), (err) => {
        assert.ok(err instanceof Error);
        assert.equal(err.code, 'InvalidArg');
        assert.equal(err.message, c.message);
        return true;
      });
    });
  }
  assert.equal(client.recv(), null);
});

test('a frame too large for chunk numbering is refused with one Error record', async () => {
  const result = await runClientScript(`
    console.log(JSON.stringify([client.send(Buffer.alloc(${MAX_FRAME + 1})), client.send(Buffer.alloc(${MAX_FRAME}))]));
    client.shutdown();
  `, { log: null });
  assert.equal(result.code, 0, result.log.dump());
  assert.deepEqual(JSON.parse(result.stdout), [false, true]);
  const refused = result.log.find(/too large to send/);
  assert.equal(refused.length, 1, result.log.dump());
  assert.equal(refused[0].level, 'ERROR');
  assert.equal(refused[0].target, 'tolvane::napi_bindings');
  assert.equal(refused[0].message, '[WebTransport] Frame of 229501 bytes is too large to send (at most 229500 bytes)');
});

test('shutdown logs "Shutdown signaled" at Info on every call', async () => {
  const result = await runClientScript(`
    console.log(JSON.stringify([client.shutdown(), client.shutdown(7)]));
  `, { log: 'info' });
  assert.equal(result.code, 0, result.log.dump());
  assert.equal(result.stdout.trim(), '[null,null]', 'both calls return undefined');
  const signaled = result.log.find('[WebTransport] Shutdown signaled');
  assert.equal(signaled.length, 2, result.log.dump());
  for (const r of signaled) {
    assert.equal(r.level, 'INFO');
    assert.equal(r.target, 'tolvane::napi_bindings');
    assert.match(r.line, /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO tolvane::napi_bindings\] \[WebTransport\] Shutdown signaled$/);
  }
  const created = result.log.find(`[WebTransport] Creating client for URL: ${URL}`, 'INFO');
  assert.equal(created.length, 1, result.log.dump());
  assert.ok(created[0].time <= signaled[0].time);
  assert.deepEqual(result.log.otherLines.filter((l) => l !== ''), [], 'every stderr line is a record');
});

test('without TOLVANE_LOG only errors are written, and without colour when not a terminal', async () => {
  const result = await runClientScript('client.shutdown();', { log: null, env: { TOLVANE_LOG_STYLE: 'auto' } });
  assert.equal(result.code, 0);
  for (const r of result.log.records) assert.equal(r.level, 'ERROR', r.line);
  assert.deepEqual(result.log.otherLines.filter((l) => l !== ''), []);
  for (const r of result.log.records) assert.match(r.line, RECORD_LAYOUT);
});

test('a rejected argument starts nothing and logs nothing', async () => {
  const script = `
    const { WebTransportClient: C } = require(${JSON.stringify(root)});
    for (const args of [[], [42], ['https://127.0.0.1:9/', 5]]) {
      try { new C(...args); } catch (e) { console.log(e.code); }
    }
  `;
  const result = await runNode(['-e', script], { log: 'trace', timeoutMs: 15000 });
  assert.equal(result.code, 0);
  assert.deepEqual(result.stdout.trim().split('\n'), ['StringExpected', 'StringExpected', 'StringExpected']);
  assert.deepEqual(result.log.records.map((r) => r.line), []);
});

test('credentials in the URL are not logged', async () => {
  const secretUrl = 'https://user:s3cret@127.0.0.1:9/link?token=abc123&room=7';
  const result = await runNode(['-e', `
    const { WebTransportClient: C } = require(${JSON.stringify(root)});
    new C(${JSON.stringify(secretUrl)}).shutdown();
  `], { log: 'trace', timeoutMs: 15000 });
  assert.equal(result.code, 0, result.log.dump());
  assert.equal(result.log.find('[WebTransport] Creating client for URL: https://127.0.0.1:9/link?token=***&room=***', 'INFO').length, 1,
    result.log.dump());
  assert.doesNotMatch(result.log.dump(), /s3cret|abc123/);
});

test('a second client logs its creation again', async () => {
  const result = await runClientScript(`
    const second = new C('https://127.0.0.1:9/second');
    console.log(client.macAddress() === second.macAddress() ? 'same' : 'different');
    client.shutdown(); second.shutdown();
  `, { log: 'info' });
  assert.equal(result.code, 0, result.log.dump());
  assert.equal(result.log.find(/^\[WebTransport\] Creating client for URL: /, 'INFO').length, 2);
  assert.equal(result.stdout.trim(), 'different');
});

test('once the worker has ended send returns false; the handle stays usable', async (t) => {
  // An empty certificate hash cannot pin anything: the worker ends before its
  // first attempt, without waiting on a handshake or a back-off.
  const client = new WebTransportClient(URL, '');
  t.after(() => client.shutdown());
  const mac = client.macAddress();
  await waitUntil(() => client.send(Buffer.alloc(10)) === false, { timeoutMs: 5000, intervalMs: 10, what: 'send() to fail after the worker ended' });
  assert.equal(client.send(Buffer.alloc(2000)), false, 'chunked frames too');
  assert.equal(client.send(Buffer.alloc(0)), false);
  assert.equal(client.recv(), null);
  assert.deepEqual(client.recvAll(), []);
  assert.equal(client.macAddress(), mac);
  assert.equal(client.status(), 0);
  assert.equal(client.connectionAttempts(), 0);
  assert.equal(client.shutdown(), undefined, 'shutdown after the end is harmless');
});

test('collected clients are finalized without disturbing the process', async () => {
  const script = `
    const { WebTransportClient: C } = require(${JSON.stringify(root)});
    for (let i = 0; i < 40; i++) {
      const c = new C('https://127.0.0.1:9/' + i);
      c.send(Buffer.alloc(3000));
      if (i % 2 === 0) c.shutdown();
    }
    global.gc(); global.gc();
    setTimeout(() => { global.gc(); console.log('done'); }, 100);
  `;
  const result = await runNode(['--expose-gc', '-e', script], { log: null, timeoutMs: 15000 });
  assert.equal(result.code, 0, result.log.dump());
  assert.equal(result.stdout.trim(), 'done');
});
