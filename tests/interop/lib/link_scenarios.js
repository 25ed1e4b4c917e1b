'use strict';
// tolvane-link/browser in a real browser against the project's relay: the
// page's link registers and learns its address, exchanges whole and chunked
// frames (up to the largest) with a Node link (tolvane-link/link) through
// the relay's switch, comes back after the relay restarts, and closes at
// once. The caller has launched the browser on the page server inside a
// private network namespace (see suite.js).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startRelay } = require('../../js/helpers/relay');
const { makeCertFiles } = require('../../js/helpers/cert_files');

const PAGE_MAC = '52:54:00:be:00:01';
const macHex = (mac) => mac.replace(/:/g, '');

// The frame the page builds from the same description (page.js makeFrame).
function makeFrame({ dstHex, srcHex, tag, length }) {
  const frame = Buffer.alloc(length);
  Buffer.from(dstHex, 'hex').copy(frame, 0);
  Buffer.from(srcHex, 'hex').copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  for (let i = 14; i < length; i++) frame[i] = i % 251;
  Buffer.from(tag).copy(frame, 14, 0, Math.max(0, length - 14));
  return frame;
}

// A Node link that keeps what it receives, to be searched by content.
function nodeLink(relay) {
  const { connect } = require('../../../link');
  const link = connect(relay.url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: relay.certHash }] });
  const frames = [];
  link.on('frame', (f) => frames.length < 4096 && frames.push(f));
  link.on('error', () => {}); // retried; kept in lastError
  return { link, frames };
}

function takeFrame(frames, expected) {
  const i = frames.findIndex((f) => f.equals(expected));
  if (i < 0) return false;
  frames.splice(i, 1);
  return true;
}

// Datagrams may be lost: a frame is sent again until it arrives, a bounded
// number of times (each try waits up to `waitMs`).
async function deliver(what, send, arrived, { attempts = 10, waitMs = 1500 } = {}) {
  for (let i = 0; i < attempts; i++) {
    assert.equal(await send(), true, `${what}: send refused the frame`);
    if (await arrived(waitMs)) return;
  }
  throw new Error(`${what}: not delivered after ${attempts} sends`);
}

async function waitNode(frames, expected, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (takeFrame(frames, expected)) return true;
    await new Promise((r) => setTimeout(r, 10));
  }
  return false;
}

// `toPageTodo`: why frames of more than `toPageTodo.above` bytes towards
// the page are reported as to-do in this browser rather than tested.
function defineLinkScenarios({ name, server, toPageTodo = null }) {
  describe(`tolvane-link/browser in ${name}`, () => {
    let files;
    let relay;
    let node;
    let nodeMac;
    let pageIp;

    before(async () => {
      files = makeCertFiles();
      relay = await startRelay(['--cert', files.cert, '--key', files.key], { timeoutMs: 10000 });
      node = nodeLink(relay);
      ({ mac: nodeMac } = await node.link.ready);
    });
    after(async () => {
      await node?.link.close();
      await relay?.stop();
      files?.remove();
    });

    test(`a page's link registers and learns its address`, async () => {
      const got = await server().call('linkConnect', { name: 'a', url: relay.url, hashHex: relay.certHash, mac: PAGE_MAC }, { timeoutMs: 20000 });
      assert.equal(got.mac, PAGE_MAC);
      assert.match(got.ip, /^\d+\.\d+\.\d+\.\d+$/);
      assert.notEqual(got.ip, node.link.ip, 'the page and the Node link got the same address');
      assert.deepEqual(got.statuses.map((s) => s.state), ['connecting', 'connected']);
      pageIp = got.ip;
    });

    // Whole frames, the first chunked sizes, and the largest frame.
    const sizes = [60, 950, 951, 2000, 9000, 229500];
    for (const length of sizes) {
      test(`frames of ${length} bytes cross both ways between the page and a Node link`, async (t) => {
        assert.ok(pageIp, 'the page link did not register');
        const toNode = { dstHex: macHex(nodeMac), srcHex: macHex(PAGE_MAC), tag: `page->node ${crypto.randomBytes(4).toString('hex')}`, length };
        const expected = makeFrame(toNode);
        await deliver(`${length} bytes page -> node`,
          () => server().call('linkSend', { name: 'a', frame: toNode }),
          (ms) => waitNode(node.frames, expected, ms));

        if (toPageTodo && length > toPageTodo.above) {
          t.todo(toPageTodo.reason);
          return;
        }
        const toPage = { dstHex: macHex(PAGE_MAC), srcHex: macHex(nodeMac), tag: `node->page ${crypto.randomBytes(4).toString('hex')}`, length };
        await deliver(`${length} bytes node -> page`,
          async () => node.link.send(makeFrame(toPage)),
          (ms) => server().call('linkWaitFrame', { name: 'a', frame: toPage, timeoutMs: ms }).then(() => true, () => false));
      });
    }

    test('the page link counts what it sent and received', async () => {
      const stats = await server().call('linkStats', { name: 'a' });
      assert.ok(stats.framesSent >= sizes.length, JSON.stringify(stats));
      assert.ok(stats.framesReceived >= sizes.filter((l) => !(toPageTodo && l > toPageTodo.above)).length, JSON.stringify(stats));
      assert.ok(stats.datagrams.sent > stats.framesSent, 'Register and Heartbeat are datagrams too');
      assert.equal(stats.framesRefused, 0);
      for (const key of ['smoothedRtt', 'minRtt', 'rttVariation']) {
        assert.ok(stats[key] === null || stats[key] >= 0, `${key}: ${stats[key]}`);
      }
    });

    test('the page link comes back after the relay restarts, and frames flow again', async () => {
      assert.ok(pageIp, 'the page link did not register');
      const before = await server().call('linkState', { name: 'a' });
      const port = relay.port;
      await relay.stop();
      relay = await startRelay(['--cert', files.cert, '--key', files.key], { timeoutMs: 10000, listen: `127.0.0.1:${port}` });
      // Back-offs of 2, 4 and 8 s at most before the relay is up again, and a
      // connect; the Node link reconnects on the same schedule.
      const back = await server().call('linkWaitConnected', { name: 'a', afterAttempt: before.attempt, timeoutMs: 30000 }, { timeoutMs: 35000 });
      assert.ok(back.attempt > before.attempt);
      const states = back.statuses.map((s) => s.state);
      assert.ok(states.slice(before.statuses.length).includes('disconnected'), JSON.stringify(back.statuses));
      const deadline = Date.now() + 30000;
      while (!(node.link.state === 'connected' && node.link.attempt > 1) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(node.link.state, 'connected', 'the Node link did not come back');

      const toNode = { dstHex: macHex(nodeMac), srcHex: macHex(PAGE_MAC), tag: `after restart ${crypto.randomBytes(4).toString('hex')}`, length: 3000 };
      await deliver('page -> node after the restart',
        () => server().call('linkSend', { name: 'a', frame: toNode }),
        (ms) => waitNode(node.frames, makeFrame(toNode), ms));
    });

    test('the page link closes at once and refuses frames after', async () => {
      const closed = await server().call('linkClose', { name: 'a' });
      assert.equal(closed.state, 'disconnected');
      assert.equal(closed.sendAfter, false);
      assert.equal(closed.statuses.at(-1).state, 'disconnected');
    });
  });
}

// The relay's --allow-origin, as it is for pages: the page's own origin is
// let in, another one refused on every attempt.
function defineOriginScenarios({ name, server }) {
  describe(`tolvane-link/browser in ${name} and the relay's --allow-origin`, () => {
    for (const { allowed, what } of [
      { allowed: () => server().url.replace(/\/$/, ''), what: "the page's origin is let in" },
      { allowed: () => 'https://elsewhere.example', what: 'another origin is refused, and the link retries' },
    ]) {
      test(what, async () => {
        const relay = await startRelay(['--allow-origin', allowed()], { timeoutMs: 10000 });
        const linkName = `origin ${what}`;
        try {
          await server().call('linkOpen', { name: linkName, url: relay.url, hashHex: relay.certHash });
          if (allowed() === server().url.replace(/\/$/, '')) {
            const up = await server().call('linkWaitConnected', { name: linkName, timeoutMs: 15000 }, { timeoutMs: 20000 });
            assert.match(up.ip, /^\d+\.\d+\.\d+\.\d+$/);
          } else {
            const failed = await server().call('linkWaitError', { name: linkName, timeoutMs: 15000 }, { timeoutMs: 20000 });
            assert.equal(failed.errors[0].code, 'ERR_TOLVANE_CONNECT');
            assert.ok(!failed.statuses.some((s) => s.state === 'connected'), JSON.stringify(failed.statuses));
            assert.match(relay.stderrText + '', /403|origin/i, 'the relay says why it refused');
          }
        } finally {
          await server().call('linkClose', { name: linkName }).catch(() => {});
          await relay.stop();
        }
      });
    }
  });
}

module.exports = { defineLinkScenarios, defineOriginScenarios, makeFrame };
