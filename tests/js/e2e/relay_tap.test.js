'use strict';
// The relay's TAP port and DHCP server with the kernel's own network stack,
// all inside a network namespace of the test's own: a client's ARP and
// ping reach the kernel behind the TAP device and are answered, and a
// DHCP DISCOVER is answered by the relay with the client's own address, as
// is a renewal sent to the server's address, which the host holds here;
// another session cannot take the host's MAC with one frame.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient } = require('../helpers/fixtures');
const { waitUntil } = require('../helpers/wait');

const NS = `tolvane-tap-${process.pid}`;
const TAP = 'tvtap0';
const HOST_IP = [10, 0, 0, 1]; // the kernel's address on the TAP device
const CLIENT_IP = [10, 0, 0, 2]; // the first address of the relay's pool
const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

const root = process.getuid?.() === 0;
const skip = root ? false : process.env.CI ? false : 'needs root (a network namespace and a TAP device)';

function inNs(...args) {
  execFileSync('ip', ['netns', 'exec', NS, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function checksum(buf, start, end, sum = 0) {
  for (let i = start; i + 1 < end; i += 2) sum += buf.readUInt16BE(i);
  if ((end - start) % 2) sum += buf[end - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return ~sum & 0xffff;
}

function arpRequest(mac) {
  const f = Buffer.alloc(42);
  Buffer.from(BROADCAST).copy(f, 0);
  Buffer.from(mac).copy(f, 6);
  f.writeUInt16BE(0x0806, 12);
  Buffer.from([0, 1, 8, 0, 6, 4, 0, 1]).copy(f, 14);
  Buffer.from(mac).copy(f, 22);
  Buffer.from(CLIENT_IP).copy(f, 28);
  Buffer.from(HOST_IP).copy(f, 38);
  return f;
}

function echoRequest(mac, hostMac, id) {
  const f = Buffer.alloc(14 + 20 + 8 + 32, 0x61);
  Buffer.from(hostMac).copy(f, 0);
  Buffer.from(mac).copy(f, 6);
  f.writeUInt16BE(0x0800, 12);
  Buffer.from([0x45, 0, 0, 60, 0, 1, 0x40, 0, 64, 1, 0, 0]).copy(f, 14);
  Buffer.from(CLIENT_IP).copy(f, 26);
  Buffer.from(HOST_IP).copy(f, 30);
  f.writeUInt16BE(checksum(f, 14, 34), 24);
  Buffer.from([8, 0, 0, 0, id >> 8, id & 0xff, 0, 1]).copy(f, 34);
  f.writeUInt16BE(checksum(f, 34, f.length), 36);
  return f;
}

// A client's DHCP message: a DISCOVER broadcast from 0.0.0.0 unless told
// otherwise (a renewal goes from the client's address to the server's).
function dhcpMessage(mac, { type = 1, to = BROADCAST, from = [0, 0, 0, 0], dst = [255, 255, 255, 255], xid = 0x12345678 } = {}) {
  const bootp = Buffer.alloc(236 + 4 + 3 + 1);
  Buffer.from([1, 1, 6, 0]).copy(bootp, 0);
  bootp.writeUInt32BE(xid, 4);
  Buffer.from(from).copy(bootp, 12); // ciaddr: the address held, if any
  Buffer.from(mac).copy(bootp, 28);
  Buffer.from([99, 130, 83, 99, 53, 1, type, 255]).copy(bootp, 236);
  const udpLength = 8 + bootp.length;
  const f = Buffer.alloc(14 + 20 + udpLength);
  Buffer.from(to).copy(f, 0);
  Buffer.from(mac).copy(f, 6);
  f.writeUInt16BE(0x0800, 12);
  Buffer.from([0x45, 0, (20 + udpLength) >> 8, (20 + udpLength) & 0xff, 0, 0, 0, 0, 64, 17, 0, 0, ...from, ...dst]).copy(f, 14);
  f.writeUInt16BE(checksum(f, 14, 34), 24);
  Buffer.from([0, 68, 0, 67, udpLength >> 8, udpLength & 0xff, 0, 0]).copy(f, 34);
  bootp.copy(f, 42);
  return f;
}

describe('the relay with a TAP port and DHCP', { skip, timeout: 60000 }, () => {
  let relay;
  let host;
  let mac;
  before(async () => {
    execFileSync('ip', ['netns', 'add', NS]);
    inNs('ip', 'link', 'set', 'lo', 'up');
    relay = await startRelay(['--tap', TAP, '--dhcp', '--dhcp-router', '10.0.0.1'], { netns: NS });
    inNs('ip', 'addr', 'add', '10.0.0.1/24', 'dev', TAP);
    inNs('ip', 'link', 'set', TAP, 'up');
    host = await ClientHost.start({ netns: NS });
    await connectClient(host, 'a', relay);
    mac = (await host.identity('a')).macBytes;
    assert.deepEqual((await host.snapshot('a')).ipBytes, CLIENT_IP);
  });
  after(async () => {
    await host?.close();
    await relay?.stop();
    try {
      execFileSync('ip', ['netns', 'del', NS]);
    } catch { /* not made */ }
  });

  // Frames to `a` until one matches; the kernel also sends its own (IPv6
  // router solicitations and the like).
  async function receiveMatching(match, what) {
    let found = null;
    await waitUntil(
      async () => {
        for (const f of await host.collect('a', 1, 500)) if (!found && match(f)) found = f;
        return found;
      },
      { timeoutMs: 10000, what },
    );
    return found;
  }

  let hostMac;
  it("answers the client's ARP request from the kernel behind the TAP device", async () => {
    await host.send('a', arpRequest(mac));
    const reply = await receiveMatching(
      (f) => f.length >= 42 && f.readUInt16BE(12) === 0x0806 && f.readUInt16BE(20) === 2 &&
        f.subarray(28, 32).equals(Buffer.from(HOST_IP)),
      'an ARP reply from 10.0.0.1',
    );
    assert.deepEqual([...reply.subarray(0, 6)], mac, 'the reply is for the client');
    hostMac = [...reply.subarray(22, 28)];
  });

  it('carries a ping to the kernel and its reply back', async () => {
    assert.ok(hostMac, 'no ARP answer before');
    await host.send('a', echoRequest(mac, hostMac, 7));
    const reply = await receiveMatching(
      (f) => f.length >= 42 && f.readUInt16BE(12) === 0x0800 && f[23] === 1 && f[34] === 0 && f.readUInt16BE(38) === 7,
      'an ICMP echo reply from 10.0.0.1',
    );
    assert.deepEqual([...reply.subarray(26, 30)], HOST_IP);
    assert.deepEqual([...reply.subarray(30, 34)], CLIENT_IP);
  });

  // One frame from another session with the host's MAC as its source
  // must not draw the host's traffic away from the TAP port.
  it("keeps the host's MAC at the TAP port when another session sends one frame from it", async () => {
    assert.ok(hostMac, 'no ARP answer before');
    await connectClient(host, 'b', relay);
    const spoof = Buffer.alloc(60, 0x62);
    Buffer.from(BROADCAST).copy(spoof, 0);
    Buffer.from(hostMac).copy(spoof, 6);
    spoof.writeUInt16BE(0x88b5, 12); // local experimental: nobody answers it
    await host.send('b', spoof);
    // b's next frame, from its own MAC: once a has it, the relay has handled the one before.
    const marker = Buffer.alloc(60, 0x63);
    Buffer.from(BROADCAST).copy(marker, 0);
    Buffer.from((await host.identity('b')).macBytes).copy(marker, 6);
    marker.writeUInt16BE(0x88b6, 12);
    await host.send('b', marker);
    await receiveMatching((f) => f.length >= 14 && f.readUInt16BE(12) === 0x88b6, "b's frame after the spoofed one");
    await host.send('a', echoRequest(mac, hostMac, 8));
    await receiveMatching(
      (f) => f.length >= 42 && f.readUInt16BE(12) === 0x0800 && f[23] === 1 && f[34] === 0 && f.readUInt16BE(38) === 8,
      'an ICMP echo reply from 10.0.0.1 after the spoofed frame',
    );
  });

  it("offers the client's own address to its DHCP DISCOVER", async () => {
    await host.send('a', dhcpMessage(mac));
    const offer = await receiveMatching(
      (f) => f.length > 282 && f.readUInt16BE(12) === 0x0800 && f[23] === 17 && f.readUInt16BE(34) === 67 &&
        f.readUInt32BE(46) === 0x12345678,
      'a DHCP OFFER',
    );
    assert.deepEqual([...offer.subarray(42 + 16, 42 + 20)], CLIENT_IP, 'yiaddr');
    assert.deepEqual([...offer.subarray(42 + 240, 42 + 243)], [53, 1, 2], 'an OFFER');
  });

  // The host holds the server's address, so a renewing client learns the
  // host's MAC for it; the REQUEST is still the relay's server's.
  it('acknowledges a renewal sent by unicast to the server address at the host\'s MAC', async () => {
    assert.ok(hostMac, 'no ARP answer before');
    await host.send('a', dhcpMessage(mac, { type: 3, to: hostMac, from: CLIENT_IP, dst: HOST_IP, xid: 0x2468ace0 }));
    const ack = await receiveMatching(
      (f) => f.length > 282 && f.readUInt16BE(12) === 0x0800 && f[23] === 17 && f.readUInt16BE(34) === 67 &&
        f.readUInt32BE(46) === 0x2468ace0,
      'a DHCP ACK',
    );
    assert.deepEqual([...ack.subarray(42 + 240, 42 + 243)], [53, 1, 5], 'an ACK');
    assert.deepEqual([...ack.subarray(0, 6)], mac, 'by unicast to the client');
    assert.deepEqual([...ack.subarray(30, 34)], CLIENT_IP);
  });
});
