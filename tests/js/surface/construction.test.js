'use strict';
// Constructor arguments, thrown errors and foreign `this` values.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const { WebTransportClient } = require(root);

const URL = 'https://127.0.0.1:9/';
const UNWRAP = 'Failed to unwrap exclusive reference of `WebTransportClient` type from napi value';

function codedError(code, message) {
  return (err) => {
    assert.ok(err instanceof Error, 'an Error');
    assert.equal(err.code, code);
    if (message instanceof RegExp) assert.match(err.message, message);
    else if (message) assert.equal(err.message, message);
    return true;
  };
}

test('wrong argument types throw StringExpected and name the value', async (t) => {
  const cases = [
    { name: 'no argument', args: [], message: 'Cannot convert `url` (undefined) to a string' },
    { name: 'number url', args: [42], message: 'Cannot convert `url` (number 42) to a string' },
    { name: 'null url', args: [null], message: 'Cannot convert `url` (null) to a string' },
    { name: 'object url', args: [{ toString: () => URL }], message: 'Cannot convert `url` (object) to a string' },
    { name: 'number certHash', args: [URL, 5], message: 'Cannot convert `certHash` (number 5) to a string' },
    { name: 'boolean certHash', args: [URL, false], message: 'Cannot convert `certHash` (boolean false) to a string' },
    { name: 'Buffer certHash', args: [URL, Buffer.alloc(32)], message: 'Cannot convert `certHash` (object) to a string' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(() => new WebTransportClient(...c.args), codedError('StringExpected', c.message));
    });
  }
});

test('valid argument combinations construct a client', async (t) => {
  const cases = [
    { name: 'url only', args: [URL] },
    { name: 'undefined certHash', args: [URL, undefined] },
    { name: 'null certHash', args: [URL, null] },
    { name: 'empty certHash', args: [URL, ''] },
    { name: 'hex certHash', args: [URL, 'ab'.repeat(32)] },
    { name: 'extra arguments ignored', args: [URL, null, 42, {}] },
    { name: 'URL that is no WebTransport URL', args: ['not a url'] },
    { name: 'empty URL', args: [''] },
    { name: 'non-ASCII URL', args: ['https://relais.例え.jp:4433/ü'] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const client = new WebTransportClient(...c.args);
      try {
        assert.equal(client.status(), 0);
        assert.match(client.macAddress(), /^52:54:/);
      } finally {
        client.shutdown();
      }
    });
  }
});

test('calling the class without new throws instead of wrapping the receiver', () => {
  assert.throws(() => WebTransportClient(URL), codedError('InvalidArg', /without 'new'/));
  assert.throws(() => WebTransportClient.call({}, URL), codedError('InvalidArg', /without 'new'/));
});

test('subclasses construct working clients', (t) => {
  class Named extends WebTransportClient {
    label() { return `client ${this.macAddress()}`; }
  }
  const client = new Named(URL);
  t.after(() => client.shutdown());
  assert.match(client.label(), /^client 52:54:/);
  assert.equal(client.status(), 0);
});

test('methods called on a foreign this throw a coded Error', async (t) => {
  const proto = WebTransportClient.prototype;
  const receivers = [
    { name: 'plain object', self: {} },
    { name: 'object with the prototype', self: Object.create(proto) },
    { name: 'number', self: 5 },
    { name: 'undefined', self: undefined },
    { name: 'null', self: null },
    { name: 'Buffer', self: Buffer.alloc(8) },
    { name: 'Proxy of a client', self: new Proxy(new WebTransportClient(URL), {}) },
  ];
  for (const r of receivers) {
    await t.test(r.name, () => {
      for (const method of ['status', 'macAddress', 'recvAll', 'shutdown']) {
        assert.throws(() => proto[method].call(r.self), codedError('InvalidArg', UNWRAP), method);
      }
      assert.throws(() => proto.send.call(r.self, Buffer.alloc(4)), codedError('InvalidArg', UNWRAP));
    });
  }
});

test('a client from another loaded copy of the add-on is foreign', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-copy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const copyPath = path.join(dir, 'tolvane_link_copy.node');
  fs.copyFileSync(path.join(root, 'build', 'tolvane_link.node'), copyPath);
  const other = require(copyPath);
  assert.notEqual(other.WebTransportClient, WebTransportClient);

  const theirs = new other.WebTransportClient(URL);
  const ours = new WebTransportClient(URL);
  t.after(() => { theirs.shutdown(); ours.shutdown(); });
  assert.throws(() => WebTransportClient.prototype.status.call(theirs), codedError('InvalidArg', UNWRAP));
  assert.throws(() => other.WebTransportClient.prototype.macBytes.call(ours), codedError('InvalidArg', UNWRAP));
  assert.equal(theirs.status(), 0, 'each copy still serves its own objects');
});

test('clients work in worker threads, and a clone that crosses threads is foreign', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { WebTransportClient } = require(workerData.root);
    const own = new WebTransportClient(workerData.url);
    let cloneError = null;
    try { WebTransportClient.prototype.status.call(workerData.clone); } catch (e) { cloneError = e.code; }
    parentPort.postMessage({ status: own.status(), mac: own.macAddress(), sent: own.send(Buffer.alloc(100)), cloneError });
    own.shutdown();
  `;
  const mainClient = new WebTransportClient(URL);
  try {
    const worker = new Worker(source, { eval: true, workerData: { root, url: URL, clone: mainClient } });
    const reply = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
      setTimeout(() => reject(new Error('worker thread did not answer within 10 s')), 10000).unref();
    });
    await worker.terminate();
    assert.equal(reply.status, 0);
    assert.match(reply.mac, /^52:54:/);
    assert.equal(reply.sent, true);
    assert.equal(reply.cloneError, 'InvalidArg');
    assert.equal(mainClient.status(), 0, 'the main thread client is unaffected');
  } finally {
    mainClient.shutdown();
  }
});
