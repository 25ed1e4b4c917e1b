'use strict';
// What the two native modules share: a frame too large to chunk is refused
// with one Error record by either, and an object one module made is foreign
// to the other.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runNode } = require('../helpers/child');

const root = path.resolve(__dirname, '../../..');
const { loadNative } = require(path.join(root, 'lib', 'native.js'));
const { WebTransportClient } = require(root);
const linkNative = loadNative('tolvane_link_events');

// Nothing listens there: each link keeps retrying and keeps its queue end.
const URL = 'https://127.0.0.1:9/';
const MAX_FRAME = 229500;
const UNWRAP = 'Failed to unwrap exclusive reference of `WebTransportClient` type from napi value';
const NOT_A_LINK = 'Expected a link handle';

test('a frame too large for chunk numbering is refused with one Error record by both modules', async (t) => {
  // Each opens a link, sends one frame too large and one just small enough
  // and closes it. A link whose program takes its records gets this one
  // too, as a 'log' event instead of a line on stderr.
  const link = `require('tolvane-link/link').connect(${JSON.stringify(URL)})`;
  const modules = [
    { name: 'WebTransportClient', open: `new (require(${JSON.stringify(root)}).WebTransportClient)(${JSON.stringify(URL)})`,
      close: 'link.shutdown()' },
    { name: 'tolvane-link/link', open: link, close: 'link.close()' },
    { name: "tolvane-link/link with a 'log' listener", open: link, close: 'link.close()',
      listen: "link.on('log', (r) => { if (/too large/.test(r.message)) records.push(r); });", asEvent: true },
  ];
  const message = '[WebTransport] Frame of 229501 bytes is too large to send (at most 229500 bytes)';
  for (const m of modules) {
    await t.test(m.name, async () => {
      const result = await runNode(['-e', `
        const records = [];
        const link = ${m.open};
        ${m.listen ?? ''}
        const sent = [Buffer.alloc(${MAX_FRAME + 1}), Buffer.alloc(${MAX_FRAME})].map((frame) => link.send(frame));
        Promise.resolve(${m.close}).then(() => console.log(JSON.stringify({ sent, records })));
      `], { log: 'error', timeoutMs: 15000 });
      assert.equal(result.code, 0, result.log.dump());
      const { sent, records } = JSON.parse(result.stdout);
      assert.deepEqual(sent, [false, true]);
      const printed = result.log.records.filter((r) => /too large to send/.test(r.message));
      if (m.asEvent) {
        assert.deepEqual(printed, [], result.log.dump());
        assert.deepEqual(records, [{ level: 'error', message }]);
        return;
      }
      assert.deepEqual(records, []);
      assert.equal(printed.length, 1, result.log.dump());
      assert.equal(printed[0].level, 'ERROR');
      assert.equal(printed[0].target, 'tolvane::napi_bindings');
      assert.equal(printed[0].message, message);
    });
  }
});

test("an object of one module is refused by the other's methods with a coded Error", async (t) => {
  const client = new WebTransportClient(URL);
  // Closed before it starts: no attempt is made, and the worker ends at once.
  let closed;
  const stopped = new Promise((resolve) => { closed = resolve; });
  const handle = linkNative.open(URL, null, null, true, (items) => {
    if (items.some((item) => item.type === 'closed')) closed();
  }, true);
  t.after(() => client.shutdown());

  const coded = (code, message) => (e) => e instanceof Error && e.code === code && e.message === message;
  const proto = WebTransportClient.prototype;
  const cases = [
    ['WebTransportClient.status on a link handle', () => proto.status.call(handle), UNWRAP],
    ['WebTransportClient.send on a link handle', () => proto.send.call(handle, Buffer.alloc(4)), UNWRAP],
    ['WebTransportClient.shutdown on a link handle', () => proto.shutdown.call(handle), UNWRAP],
    ['link send of a client', () => linkNative.send(client, Buffer.alloc(4)), NOT_A_LINK],
    ['link close of a client', () => linkNative.close(client), NOT_A_LINK],
    ['link stats of a client', () => linkNative.stats(client), NOT_A_LINK],
    ['link mac of a client', () => linkNative.mac(client), NOT_A_LINK],
  ];
  for (const [what, call, message] of cases) {
    await t.test(what, () => assert.throws(call, coded('InvalidArg', message)));
  }
  // Each still serves its own objects.
  assert.equal(client.status(), 0);
  assert.match(linkNative.mac(handle), /^52:54:/);
  assert.equal(linkNative.stats(handle).framesSent, 0);
  await stopped;
});
