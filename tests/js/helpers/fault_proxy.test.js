'use strict';
// The fault proxy itself, with plain UDP on loopback: an echo server behind
// it and small clients in front. Datagrams are numbered (a 32-bit counter),
// so every check can say which ones passed.
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const path = require('node:path');
const { startFaultProxy } = require('./fault_proxy');
const { waitUntil } = require('./wait');
const { runNode } = require('./child');

const open = [];
afterEach(async () => {
  await Promise.all(open.splice(0).map((c) => c()));
});

async function udpSocket(onMessage) {
  const sock = dgram.createSocket('udp4');
  sock.on('message', onMessage);
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  open.push(() => new Promise((resolve) => sock.close(resolve)));
  return sock;
}

// Echoes every datagram to its sender and remembers the numbers it saw.
async function echoServer() {
  const seen = [];
  const sock = await udpSocket((msg, rinfo) => {
    seen.push(msg.readUInt32BE(0));
    sock.send(msg, rinfo.port, rinfo.address);
  });
  return { port: sock.address().port, seen };
}

async function proxyTo(server, options) {
  const proxy = await startFaultProxy({ target: { host: '127.0.0.1', port: server.port }, ...options });
  open.push(() => proxy.close());
  return proxy;
}

// A client that sends datagrams numbered from..to-1 through `proxy` and
// collects the numbers that come back.
async function udpClient(proxy) {
  const back = [];
  const sock = await udpSocket((msg) => back.push(msg.readUInt32BE(0)));
  return {
    back,
    send(from, to, size = 32) {
      for (let i = from; i < to; i++) {
        const b = Buffer.alloc(size);
        b.writeUInt32BE(i, 0);
        sock.send(b, proxy.port, '127.0.0.1');
      }
    },
  };
}

const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
const sorted = (xs) => [...xs].sort((a, b) => a - b);

// Waits until the proxy has seen `n` datagrams in direction `dir`.
const received = (proxy, dir, n) =>
  waitUntil(() => proxy.stats()[dir].received >= n, { timeoutMs: 3000, what: `${n} datagrams ${dir}: ${JSON.stringify(proxy.stats())}` });

describe('fault proxy', { timeout: 30000 }, () => {
  it('forwards everything both ways without faults, each reply to its own client', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, {});
    const [a, b] = [await udpClient(proxy), await udpClient(proxy)];
    a.send(0, 50);
    b.send(1000, 1050);
    await waitUntil(() => a.back.length >= 50 && b.back.length >= 50, { timeoutMs: 3000, what: 'all echoes' });
    assert.deepEqual(sorted(a.back), range(0, 50));
    assert.deepEqual(sorted(b.back), range(1000, 1050));
    const s = proxy.stats();
    assert.equal(s.flows, 2);
    for (const dir of ['up', 'down']) {
      assert.deepEqual(s[dir], { received: 100, forwarded: 100, dropped: 0, duplicated: 0, reordered: 0 }, dir);
    }
  });

  it('drops all of one direction only, as configured', async () => {
    for (const dir of ['up', 'down']) {
      const server = await echoServer();
      const proxy = await proxyTo(server, { [dir]: { loss: 1 } });
      const a = await udpClient(proxy);
      a.send(0, 40);
      await received(proxy, dir, 40);
      const s = proxy.stats();
      assert.equal(s[dir].dropped, 40, dir);
      assert.equal(s[dir].forwarded, 0, dir);
      if (dir === 'down') assert.deepEqual(sorted(server.seen), range(0, 40), 'up must pass untouched');
      else assert.deepEqual(server.seen, [], 'nothing may pass up');
      assert.deepEqual(a.back, []);
    }
  });

  // The numbers that pass a 50 % up loss with `seed`.
  async function passedWith(seed) {
    const server = await echoServer();
    const proxy = await proxyTo(server, { seed, up: { loss: 0.5 } });
    const a = await udpClient(proxy);
    a.send(0, 200);
    await received(proxy, 'up', 200);
    const { forwarded } = proxy.stats().up;
    await waitUntil(() => server.seen.length >= forwarded, { timeoutMs: 3000, what: 'forwarded datagrams at the server' });
    assert.equal(server.seen.length, forwarded);
    return sorted(server.seen);
  }

  it('drops the same datagrams again with the same seed, others with another', async () => {
    const first = await passedWith(7);
    assert.deepEqual(await passedWith(7), first);
    assert.notDeepEqual(await passedWith(8), first);
    assert.ok(first.length > 60 && first.length < 140, `${first.length} of 200 passed a 50 % loss`);
  });

  it('sends each datagram twice at duplication 1, and counts the copies', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, { up: { duplicate: 1 } });
    const a = await udpClient(proxy);
    a.send(0, 30);
    await waitUntil(() => server.seen.length >= 60, { timeoutMs: 3000, what: '60 copies at the server' });
    assert.deepEqual(sorted(server.seen), sorted([...range(0, 30), ...range(0, 30)]));
    assert.equal(proxy.stats().up.duplicated, 30);
    assert.equal(proxy.stats().up.forwarded, 60);
    // The echoes come back doubled only once: down has no faults.
    await waitUntil(() => a.back.length >= 60, { timeoutMs: 3000, what: 'echoes' });
    assert.equal(proxy.stats().down.duplicated, 0);
  });

  it('drops the first N datagrams of every flow', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, { up: { dropFirst: 3 } });
    const [a, b] = [await udpClient(proxy), await udpClient(proxy)];
    a.send(0, 10);
    b.send(100, 110);
    await received(proxy, 'up', 20);
    await waitUntil(() => server.seen.length >= 14, { timeoutMs: 3000, what: '14 datagrams at the server' });
    assert.deepEqual(sorted(server.seen), [...range(3, 10), ...range(103, 110)]);
    assert.equal(proxy.stats().up.dropped, 6);
  });

  it('reorders without losing or repeating, and releases a held datagram that nothing follows', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, { seed: 3, up: { reorder: 0.2, reorderBy: 3, reorderMaxMs: 50 } });
    const a = await udpClient(proxy);
    a.send(0, 100);
    await received(proxy, 'up', 100);
    await waitUntil(() => server.seen.length >= 100, { timeoutMs: 3000, what: '100 datagrams at the server' });
    assert.deepEqual(sorted(server.seen), range(0, 100));
    assert.notDeepEqual(server.seen, range(0, 100), 'arrived in order');
    assert.ok(proxy.stats().up.reordered > 0);
    // No datagram is overtaken by more than reorderBy later ones.
    const overtakers = server.seen.map((n, at) => server.seen.slice(0, at).filter((m) => m > n).length);
    assert.ok(Math.max(...overtakers) <= 3, `overtaken by ${Math.max(...overtakers)}`);

    // The last one, held with nothing behind it, goes out after reorderMaxMs.
    const lone = await proxyTo(server, { up: { reorder: 1, reorderBy: 5, reorderMaxMs: 30 } });
    const c = await udpClient(lone);
    c.send(500, 501);
    await waitUntil(() => server.seen.includes(500), { timeoutMs: 3000, what: 'the held datagram' });
    assert.equal(lone.stats().up.reordered, 1);
  });

  it('delays by delayMs', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, { down: { delayMs: 80 } });
    const a = await udpClient(proxy);
    const sentAt = Date.now();
    a.send(0, 1);
    await waitUntil(() => a.back.length === 1, { timeoutMs: 3000, what: 'the delayed echo' });
    // The timer fires no earlier than asked (1 ms of rounding allowed).
    assert.ok(Date.now() - sentAt >= 79, `echo after ${Date.now() - sentAt} ms`);
    assert.deepEqual(server.seen, [0], 'up is not delayed, so the server has it');
  });

  it('takes new faults for one direction while running, keeping the other', async () => {
    const server = await echoServer();
    const proxy = await proxyTo(server, { up: { loss: 1 }, down: { loss: 1 } });
    const a = await udpClient(proxy);
    a.send(0, 10);
    await received(proxy, 'up', 10);
    proxy.configure({ up: {} });
    a.send(10, 20);
    await received(proxy, 'down', 10);
    assert.deepEqual(sorted(server.seen), range(10, 20));
    assert.equal(proxy.stats().down.dropped, 10, 'down lost its faults');
    assert.deepEqual(a.back, []);
  });

  it('rejects a probability outside [0, 1]', async () => {
    await assert.rejects(startFaultProxy({ target: { port: 9 }, up: { loss: 1.5 } }), RangeError);
    await assert.rejects(startFaultProxy({ target: { port: 9 }, down: { dropFirst: -1 } }), RangeError);
  });

  it('keeps no process alive, even left open with datagrams held back', async () => {
    const script = `
      const dgram = require('node:dgram');
      const { startFaultProxy } = require(${JSON.stringify(path.join(__dirname, 'fault_proxy.js'))});
      startFaultProxy({ target: { port: 9 }, up: { reorder: 1, reorderBy: 9, reorderMaxMs: 60000 } }).then((p) => {
        const s = dgram.createSocket('udp4');
        s.send(Buffer.from('x'), p.port, '127.0.0.1', () => s.close());
        setTimeout(() => console.log('held', p.stats().up.reordered), 200);
      });`;
    const r = await runNode(['-e', script], { log: null, timeoutMs: 10000 });
    assert.equal(r.timedOut, undefined, 'the process did not end by itself');
    assert.equal(r.code, 0);
    assert.equal(r.stdout.trim(), 'held 1');
  });

  it('closes twice without complaint and forwards nothing afterwards', async () => {
    const server = await echoServer();
    const proxy = await startFaultProxy({ target: { port: server.port }, up: { delayMs: 50 } });
    const a = await udpClient(proxy);
    a.send(0, 5);
    await received(proxy, 'up', 5);
    await proxy.close();
    await proxy.close();
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(server.seen, [], 'a delayed datagram left after close');
  });
});
