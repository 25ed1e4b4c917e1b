'use strict';
// The interop scenarios every browser must pass against the reference relay:
// a session with a pinned certificate hash, registration and an assigned
// address, Ethernet frames through the relay's switch with a second browser
// session and with this package's own client, in chunks where a frame is
// larger than a datagram, and the browser's largest datagram echoed and
// forwarded. The caller has launched the browser on the page server (and
// runs inside a private network namespace, see netns.js); `server()` gives
// the attached page server, `page()` the page's first report. `refusalMs`
// bounds how long the browser may take to give up on a closed port (Chromium
// heeds the ICMP port unreachable, Firefox waits for its handshake to time out).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const crypto = require('node:crypto');
const path = require('node:path');

const { startRelay } = require('../../js/helpers/relay');

const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const MAC_A = [0x52, 0x54, 0x00, 0x00, 0x00, 0x01];
const MAC_B = [0x52, 0x54, 0x00, 0x00, 0x00, 0x02];
const ETHERTYPE = [0x88, 0xb5]; // IEEE local experimental
const hex = (bytes) => Buffer.from(bytes).toString('hex');
// The protocol's rules from the one JavaScript copy the browser link uses
// (an ES module, loaded before the first test).
let protocol = null;
const protocolLoaded = import(path.join(__dirname, '..', '..', '..', 'lib', 'browser', 'protocol.js')).then((m) => {
  protocol = m;
});
const registerDatagram = (mac) => Buffer.from(protocol.encodeRegister(mac));
const frameDatagram = (frame) => Buffer.from(protocol.encodeFrame(frame));
const ethernet = (dst, src, text) => Buffer.concat([Buffer.from(dst), Buffer.from(src), Buffer.from(ETHERTYPE), Buffer.from(text)]);
const nonce = () => crypto.randomBytes(6).toString('hex');

// Datagrams are unreliable, so a frame is sent again until the receiver
// reports it, a bounded number of times.
async function deliver({ send, received, attempts = 20, what }) {
  for (let i = 0; i < attempts; i++) {
    await send();
    const got = await received(500);
    if (got) return got;
  }
  throw new Error(`${what}: not delivered after ${attempts} sends${relayTail()}`);
}

// The relay of the running suite, for its log in failure messages.
let currentRelay = null;
const relayTail = () => (currentRelay ? `\nrelay stderr (tail):\n${currentRelay.stderrText.slice(-3000)}` : '');

// A relay for one suite, the one whose log failure messages quote while it runs.
async function startSuiteRelay(args) {
  currentRelay = await startRelay(args, { timeoutMs: 10000 });
  return currentRelay;
}

// `relay` is missing when its before() hook failed.
async function stopSuiteRelay(relay) {
  currentRelay = null;
  await relay?.stop();
}

// Waits, up to 10 s, until the relay has assigned this package's client an
// address.
async function waitRegistered(client) {
  for (let i = 0; i < 200 && !client.isRegistered(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(client.isRegistered(), true, 'client did not register within 10 s');
}

// The Chunk datagrams of a frame larger than one datagram, under frame id `id`.
function chunksOf(frame, id) {
  assert.ok(frame.length > protocol.WHOLE_FRAME_LIMIT, `a frame of ${frame.length} bytes goes whole`);
  return protocol.splitFrame(frame, id).map((d) => Buffer.from(d));
}

// Feeds one chunk datagram from the relay to `reassembler` (a
// protocol.Reassembler); returns a frame once all of its chunks are there.
// A malformed chunk fails the test rather than being dropped unseen.
function acceptChunk(reassembler, d) {
  assert.ok(d.length >= protocol.CHUNK_HEADER_SIZE, `chunk datagram of ${d.length} bytes`);
  const { index, count } = protocol.parseChunkHeader(d);
  assert.ok(index < count, `chunk ${index} of ${count}`);
  const frame = reassembler.acceptChunk(d);
  return frame && Buffer.from(frame);
}

function parseAssigned(text) {
  const { isAssigned, address } = protocol.parseAssigned(Buffer.from(text));
  assert.ok(isAssigned, `not an Assigned message: ${text}`);
  assert.ok(address, `Assigned message without a readable address: ${text}`);
  return address;
}

// Registers `name` on the relay with `mac` and returns its assigned address.
async function register(server, name, mac) {
  await server.call('send', { name, hex: hex(registerDatagram(mac)) });
  const assigned = await server.call('waitDatagram', { name, prefixHex: '00', containsText: '"type":"Assigned"', timeoutMs: 10000 });
  return parseAssigned(assigned.text);
}

// An Ethernet frame that fills a datagram of exactly `size` bytes (the kind
// byte and the frame).
function frameFilling(size, dst, src, tag) {
  const head = ethernet(dst, src, `${tag} ${nonce()} `);
  assert.ok(size - 1 >= head.length, `a datagram of ${size} bytes cannot hold a frame`);
  const body = Buffer.alloc(size - 1 - head.length);
  for (let i = 0; i < body.length; i++) body[i] = i % 251;
  return Buffer.concat([head, body]);
}

function defineScenarios({ name, userAgent, server, page, refusalMs = 10000 }) {
  const tag = name.toLowerCase();
  before(() => protocolLoaded);

  test('the page is a secure context that has WebTransport', () => {
    const first = page();
    assert.equal(first.ok, true);
    assert.equal(first.value.webTransport, 'function');
    assert.equal(first.value.secure, true);
    assert.match(first.value.userAgent, userAgent);
  });

  test('a session to a closed loopback port fails cleanly', async () => {
    const sock = dgram.createSocket('udp4');
    await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
    const port = sock.address().port;
    await new Promise((resolve) => sock.close(resolve));
    await assert.rejects(
      server().call(
        'connect',
        { name: 'closed', url: `https://127.0.0.1:${port}/`, hashHex: crypto.randomBytes(32).toString('hex'), timeoutMs: refusalMs },
        { timeoutMs: refusalMs + 5000 },
      ),
      (err) => {
        // A refusal, not our own timeout in the page.
        assert.equal(err.pageError?.name, 'WebTransportError', err.message);
        return true;
      },
    );
    // The page is still there and answers.
    const again = await server().call('ping');
    assert.equal(again.webTransport, 'function');
  });

  describe('with the relay', () => {
    let relay;
    let ipA;

    before(async () => {
      relay = await startSuiteRelay([]);
    });
    after(() => stopSuiteRelay(relay));

    test(`${name} opens a session with the pinned hash, registers and is assigned an address`, async () => {
      const info = await server().call('connect', { name: 'a', url: relay.url, hashHex: relay.certHash });
      assert.ok(info.maxDatagramSize >= 952, `maxDatagramSize ${info.maxDatagramSize} cannot carry a whole frame`);
      await server().call('send', { name: 'a', hex: hex(registerDatagram(MAC_A)) });
      const assigned = await server().call('waitDatagram', { name: 'a', prefixHex: '00', containsText: '"type":"Assigned"', timeoutMs: 10000 });
      ipA = parseAssigned(assigned.text);
    });

    test('a wrong certificate hash is refused', async () => {
      const wrong = crypto.createHash('sha256').update(relay.certHash).digest('hex');
      await assert.rejects(server().call('connect', { name: 'wrong', url: relay.url, hashHex: wrong }), (err) => {
        assert.equal(err.pageError?.name, 'WebTransportError', err.message);
        return true;
      });
    });

    test('two browser sessions exchange broadcast and unicast frames through the relay', async () => {
      assert.ok(ipA, 'session a was not assigned an address');
      await server().call('connect', { name: 'b', url: relay.url, hashHex: relay.certHash });
      await server().call('send', { name: 'b', hex: hex(registerDatagram(MAC_B)) });
      const assigned = await server().call('waitDatagram', { name: 'b', prefixHex: '00', containsText: '"type":"Assigned"', timeoutMs: 10000 });
      const ipB = parseAssigned(assigned.text);
      assert.notDeepEqual(ipB, ipA, 'both sessions were assigned the same address');

      const broadcast = frameDatagram(ethernet(BROADCAST, MAC_A, `broadcast from a ${nonce()}`));
      await deliver({
        what: 'broadcast a -> b',
        send: () => server().call('send', { name: 'a', hex: hex(broadcast) }),
        received: (ms) => server().call('waitDatagram', { name: 'b', equalsHex: hex(broadcast), timeoutMs: ms }).catch(() => null),
      });

      const unicast = frameDatagram(ethernet(MAC_A, MAC_B, `unicast b -> a ${nonce()}`));
      await deliver({
        what: 'unicast b -> a',
        send: () => server().call('send', { name: 'b', hex: hex(unicast) }),
        received: (ms) => server().call('waitDatagram', { name: 'a', equalsHex: hex(unicast), timeoutMs: ms }).catch(() => null),
      });

      await server().call('close', { name: 'b' });
    });

    test(`${name} and this package's client exchange frames through the relay`, async () => {
      assert.ok(ipA, 'session a was not assigned an address');
      const { WebTransportClient } = require('../../..');
      const client = new WebTransportClient(relay.url, relay.certHash);
      try {
        await waitRegistered(client);
        const mac = client.macBytes();
        assert.equal(mac.length, 6);

        // Browser broadcast -> client.
        const broadcast = ethernet(BROADCAST, MAC_A, `broadcast from ${tag} ${nonce()}`);
        const seen = [];
        await deliver({
          what: `broadcast ${tag} -> client`,
          send: () => server().call('send', { name: 'a', hex: hex(frameDatagram(broadcast)) }),
          received: async (ms) => {
            const deadline = Date.now() + ms;
            while (Date.now() < deadline) {
              for (let f = client.recv(); f !== null; f = client.recv()) {
                seen.push(f);
                if (f.equals(broadcast)) return f;
              }
              await new Promise((r) => setTimeout(r, 10));
            }
            return null;
          },
        });
        assert.ok(seen.some((f) => Buffer.isBuffer(f) && f.equals(broadcast)));

        // Client unicast to the browser's MAC -> browser.
        const unicast = ethernet(MAC_A, mac, `unicast from client ${nonce()}`);
        await deliver({
          what: `unicast client -> ${tag}`,
          send: async () => assert.equal(client.send(unicast), true, 'send refused the frame'),
          received: (ms) => server().call('waitDatagram', { name: 'a', equalsHex: hex(frameDatagram(unicast)), timeoutMs: ms }).catch(() => null),
        });
      } finally {
        client.shutdown();
      }
    });

    test(`frames larger than one datagram cross in chunks between ${name} and this package's client`, async () => {
      assert.ok(ipA, 'session a was not assigned an address');
      const { WebTransportClient } = require('../../..');
      const client = new WebTransportClient(relay.url, relay.certHash);
      try {
        await waitRegistered(client);
        const mac = client.macBytes();
        const big = (dst, src, tag) => {
          const head = ethernet(dst, src, `${tag} ${nonce()} `);
          const body = Buffer.alloc(2000 - head.length);
          for (let i = 0; i < body.length; i++) body[i] = i % 251;
          return Buffer.concat([head, body]);
        };

        // Browser -> client: the page sends chunk datagrams built here;
        // every attempt uses a fresh frame id so a lost chunk cannot mix in.
        const toClient = big(mac, MAC_A, `chunked from ${tag}`);
        let frameId = crypto.randomInt(0, 0x10000);
        await deliver({
          what: `chunked frame ${tag} -> client`,
          attempts: 10,
          send: async () => {
            frameId = (frameId + 1) & 0xffff;
            for (const chunk of chunksOf(toClient, frameId)) await server().call('send', { name: 'a', hex: hex(chunk) });
          },
          received: async (ms) => {
            const deadline = Date.now() + ms;
            while (Date.now() < deadline) {
              for (let f = client.recv(); f !== null; f = client.recv()) if (f.equals(toClient)) return f;
              await new Promise((r) => setTimeout(r, 10));
            }
            return null;
          },
        });

        // Client -> browser: the browser gets Chunk datagrams and the test
        // rebuilds the frame from them.
        const toBrowser = big(MAC_A, mac, 'chunked from client');
        const pending = new protocol.Reassembler();
        await deliver({
          what: `chunked frame client -> ${tag}`,
          attempts: 10,
          send: async () => assert.equal(client.send(toBrowser), true, 'send refused the frame'),
          received: async (ms) => {
            const deadline = Date.now() + ms;
            while (Date.now() < deadline) {
              const d = await server()
                .call('waitDatagram', { name: 'a', prefixHex: '02', timeoutMs: Math.max(1, deadline - Date.now()) })
                .catch(() => null);
              if (!d) return null;
              const frame = acceptChunk(pending, Buffer.from(d.hex, 'hex'));
              if (frame && frame.equals(toBrowser)) return frame;
            }
            return null;
          },
        });
      } finally {
        client.shutdown();
      }
    });

    test(`${name} closes its session`, async () => {
      const closed = await server().call('close', { name: 'a' });
      assert.ok(closed && typeof closed === 'object');
    });
  });

  describe('with an echoing relay', () => {
    let relay;

    before(async () => {
      relay = await startSuiteRelay(['--echo']);
    });
    after(() => stopSuiteRelay(relay));

    // The browser sends the largest datagram it may: the relay's way back
    // must carry it too once its path MTU discovery has got as far.
    test(`${name}'s largest datagram comes back unchanged`, async () => {
      const info = await server().call('connect', { name: 'echo', url: relay.url, hashHex: relay.certHash });
      try {
        const { maxDatagramSize } = await server().call('maxDatagramSize', { name: 'echo' });
        assert.ok(maxDatagramSize >= info.maxDatagramSize, `maxDatagramSize fell from ${info.maxDatagramSize} to ${maxDatagramSize}`);
        assert.ok(maxDatagramSize > 1200 - 60, `maxDatagramSize ${maxDatagramSize}`);
        const largest = frameDatagram(frameFilling(maxDatagramSize, BROADCAST, MAC_A, `largest from ${tag}`));
        assert.equal(largest.length, maxDatagramSize);
        await deliver({
          what: `echo of ${largest.length} bytes`,
          send: () => server().call('send', { name: 'echo', hex: hex(largest) }),
          received: (ms) => server().call('waitDatagram', { name: 'echo', equalsHex: hex(largest), timeoutMs: ms }).catch(() => null),
        });
      } finally {
        await server().call('close', { name: 'echo' }).catch(() => {});
      }
    });
  });

  describe('largest datagrams through the switch', () => {
    let relay;

    before(async () => {
      relay = await startSuiteRelay([]);
    });
    after(() => stopSuiteRelay(relay));

    // A frame that fills the browser's largest datagram reaches a second
    // browser session and this package's client (in chunks: the relay
    // passes on frames above 950 bytes that way, whatever the paths carry).
    test(`a frame in ${name}'s largest datagram reaches another session and this package's client`, async () => {
      const { WebTransportClient } = require('../../..');
      await server().call('connect', { name: 'big-a', url: relay.url, hashHex: relay.certHash });
      await server().call('connect', { name: 'big-b', url: relay.url, hashHex: relay.certHash });
      const client = new WebTransportClient(relay.url, relay.certHash);
      try {
        await register(server(), 'big-a', MAC_A);
        await register(server(), 'big-b', MAC_B);
        await waitRegistered(client);
        const { maxDatagramSize } = await server().call('maxDatagramSize', { name: 'big-a' });
        const frame = frameFilling(maxDatagramSize, BROADCAST, MAC_A, `largest broadcast from ${tag}`);
        const pending = new protocol.Reassembler();
        let clientGot = false;
        let browserGot = false;
        await deliver({
          what: `broadcast of a ${frame.length}-byte frame`,
          send: () => server().call('send', { name: 'big-a', hex: hex(frameDatagram(frame)) }),
          received: async (ms) => {
            const deadline = Date.now() + ms;
            while (Date.now() < deadline && !(clientGot && browserGot)) {
              for (let f = client.recv(); f !== null; f = client.recv()) if (f.equals(frame)) clientGot = true;
              if (!browserGot) {
                const d = await server()
                  .call('waitDatagram', { name: 'big-b', timeoutMs: Math.max(1, Math.min(100, deadline - Date.now())) })
                  .catch(() => null);
                if (d) {
                  const bytes = Buffer.from(d.hex, 'hex');
                  if (bytes[0] === 0x01 && bytes.subarray(1).equals(frame)) browserGot = true;
                  if (bytes[0] === 0x02 && acceptChunk(pending, bytes)?.equals(frame)) browserGot = true;
                }
              } else {
                await new Promise((r) => setTimeout(r, 10));
              }
            }
            return clientGot && browserGot;
          },
        });
      } finally {
        client.shutdown();
        await server().call('close', { name: 'big-a' }).catch(() => {});
        await server().call('close', { name: 'big-b' }).catch(() => {});
      }
    });
  });
}

module.exports = { defineScenarios };
