#!/usr/bin/env node
'use strict';
// Two hosts on one virtual Ethernet segment.
//
// Starts the reference relay on loopback with a fresh self-signed
// certificate, connects two clients ("alice" and "bob") pinned to that
// certificate's hash, and lets them talk real Ethernet: alice resolves bob's
// address with ARP (a broadcast request, a unicast reply), then pings him with
// ICMP echo requests that bob's tiny responder answers. Everything is built
// and parsed here in plain JavaScript; the link only carries the frames.
//
//   node examples/demo.js [--count N] [--relay PATH]
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { nativeBinary } = require('../lib/native.js');

// ---------------------------------------------------------------- frames

const ETH_ARP = 0x0806;
const ETH_IPV4 = 0x0800;
const IP_ICMP = 1;
const ICMP_ECHO_REPLY = 0;
const ICMP_ECHO_REQUEST = 8;
const BROADCAST = Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
const MIN_FRAME = 60; // without the FCS, which the link does not carry

const macText = (b) => [...b].map((x) => x.toString(16).padStart(2, '0')).join(':');
const ipText = (b) => [...b].join('.');

// RFC 1071 one's-complement sum of 16-bit words.
function inetChecksum(buf) {
  let sum = 0;
  for (let i = 0; i + 1 < buf.length; i += 2) sum += buf.readUInt16BE(i);
  if (buf.length % 2) sum += buf[buf.length - 1] << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >>> 16);
  return ~sum & 0xffff;
}

function ethernet(dst, src, type, payload) {
  const frame = Buffer.alloc(Math.max(MIN_FRAME, 14 + payload.length));
  Buffer.from(dst).copy(frame, 0);
  Buffer.from(src).copy(frame, 6);
  frame.writeUInt16BE(type, 12);
  payload.copy(frame, 14);
  return frame;
}

function parseEthernet(frame) {
  if (frame.length < 14) return null;
  return { dst: frame.subarray(0, 6), src: frame.subarray(6, 12), type: frame.readUInt16BE(12), payload: frame.subarray(14) };
}

// ARP for IPv4 over Ethernet; op 1 request, 2 reply.
function arp(op, senderMac, senderIp, targetMac, targetIp) {
  const p = Buffer.alloc(28);
  p.writeUInt16BE(1, 0); // hardware: Ethernet
  p.writeUInt16BE(ETH_IPV4, 2);
  p[4] = 6;
  p[5] = 4;
  p.writeUInt16BE(op, 6);
  Buffer.from(senderMac).copy(p, 8);
  Buffer.from(senderIp).copy(p, 14);
  Buffer.from(targetMac).copy(p, 18);
  Buffer.from(targetIp).copy(p, 24);
  return p;
}

function parseArp(p) {
  if (p.length < 28 || p.readUInt16BE(0) !== 1 || p.readUInt16BE(2) !== ETH_IPV4 || p[4] !== 6 || p[5] !== 4) return null;
  return { op: p.readUInt16BE(6), senderMac: p.subarray(8, 14), senderIp: p.subarray(14, 18), targetMac: p.subarray(18, 24), targetIp: p.subarray(24, 28) };
}

const arpRequest = (srcMac, srcIp, targetIp) =>
  ethernet(BROADCAST, srcMac, ETH_ARP, arp(1, srcMac, srcIp, Buffer.alloc(6), targetIp));
const arpReply = (srcMac, srcIp, dstMac, dstIp) => ethernet(dstMac, srcMac, ETH_ARP, arp(2, srcMac, srcIp, dstMac, dstIp));

function ipv4(src, dst, protocol, payload, { ttl = 64, id = 0 } = {}) {
  const h = Buffer.alloc(20);
  h[0] = 0x45; // version 4, 5 words of header
  h.writeUInt16BE(20 + payload.length, 2);
  h.writeUInt16BE(id & 0xffff, 4);
  h.writeUInt16BE(0x4000, 6); // don't fragment
  h[8] = ttl;
  h[9] = protocol;
  Buffer.from(src).copy(h, 12);
  Buffer.from(dst).copy(h, 16);
  h.writeUInt16BE(inetChecksum(h), 10);
  return Buffer.concat([h, payload]);
}

function parseIpv4(p) {
  if (p.length < 20 || p[0] >> 4 !== 4) return null;
  const ihl = (p[0] & 0x0f) * 4;
  const total = p.readUInt16BE(2);
  if (ihl < 20 || total < ihl || total > p.length) return null;
  return {
    headerOk: inetChecksum(p.subarray(0, ihl)) === 0,
    ttl: p[8],
    protocol: p[9],
    src: p.subarray(12, 16),
    dst: p.subarray(16, 20),
    payload: p.subarray(ihl, total), // drops Ethernet padding
  };
}

function icmpEcho(type, id, seq, data) {
  const m = Buffer.alloc(8 + data.length);
  m[0] = type;
  m.writeUInt16BE(id, 4);
  m.writeUInt16BE(seq, 6);
  data.copy(m, 8);
  m.writeUInt16BE(inetChecksum(m), 2);
  return m;
}

function parseIcmpEcho(m) {
  if (m.length < 8) return null;
  return { type: m[0], code: m[1], checksumOk: inetChecksum(m) === 0, id: m.readUInt16BE(4), seq: m.readUInt16BE(6), data: m.subarray(8) };
}

function pingRequest({ srcMac, dstMac, srcIp, dstIp, id, seq, data }) {
  return ethernet(dstMac, srcMac, ETH_IPV4, ipv4(srcIp, dstIp, IP_ICMP, icmpEcho(ICMP_ECHO_REQUEST, id, seq, data), { id: seq }));
}

// What a host with `mac` and `ip` answers to `frame`: an ARP reply to a
// request for its address, an echo reply to an echo request sent to it;
// null for everything else.
function respond(frame, mac, ip) {
  const eth = parseEthernet(frame);
  if (!eth) return null;
  const forMe = eth.dst.equals(mac) || eth.dst.equals(BROADCAST);
  if (!forMe) return null;
  if (eth.type === ETH_ARP) {
    const a = parseArp(eth.payload);
    if (a && a.op === 1 && a.targetIp.equals(ip)) return arpReply(mac, ip, a.senderMac, a.senderIp);
    return null;
  }
  if (eth.type === ETH_IPV4) {
    const p = parseIpv4(eth.payload);
    if (!p || !p.headerOk || p.protocol !== IP_ICMP || !p.dst.equals(ip)) return null;
    const e = parseIcmpEcho(p.payload);
    if (!e || !e.checksumOk || e.type !== ICMP_ECHO_REQUEST) return null;
    const reply = icmpEcho(ICMP_ECHO_REPLY, e.id, e.seq, e.data);
    return ethernet(eth.src, mac, ETH_IPV4, ipv4(ip, p.src, IP_ICMP, reply, { id: e.seq }));
  }
  return null;
}

// One line about a frame, for the demo's output.
function describeFrame(frame) {
  const eth = parseEthernet(frame);
  if (!eth) return `${frame.length}-byte runt`;
  if (eth.type === ETH_ARP) {
    const a = parseArp(eth.payload);
    if (a && a.op === 1) return `ARP who-has ${ipText(a.targetIp)} tell ${ipText(a.senderIp)}`;
    if (a && a.op === 2) return `ARP ${ipText(a.senderIp)} is-at ${macText(a.senderMac)}`;
  }
  if (eth.type === ETH_IPV4) {
    const p = parseIpv4(eth.payload);
    const e = p && p.protocol === IP_ICMP ? parseIcmpEcho(p.payload) : null;
    if (e && (e.type === ICMP_ECHO_REQUEST || e.type === ICMP_ECHO_REPLY)) {
      return `ICMP echo ${e.type === ICMP_ECHO_REQUEST ? 'request' : 'reply'} ${ipText(p.src)} > ${ipText(p.dst)} seq ${e.seq}`;
    }
  }
  return `${frame.length}-byte frame, type 0x${eth.type.toString(16).padStart(4, '0')}`;
}

// ---------------------------------------------------------------- relay

function startRelay(bin) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let hash = null;
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error('relay did not start within 5 s'));
    }, 5000);
    process.once('exit', () => proc.kill('SIGKILL'));
    proc.once('error', (e) => { clearTimeout(timer); reject(e); });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`relay exited with code ${code}`)); });
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      let m;
      if ((m = /^cert-sha256 ([0-9a-f]{64})$/.exec(line))) hash = m[1];
      else if ((m = /^listening (.+):(\d+)$/.exec(line)) && hash) {
        clearTimeout(timer);
        proc.removeAllListeners('exit');
        resolve({ proc, hash, url: `https://${m[1]}:${m[2]}/` });
      }
    });
  });
}

function stopRelay(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve(proc.exitCode);
    const timer = setTimeout(() => proc.kill('SIGKILL'), 2000);
    proc.once('exit', (code) => { clearTimeout(timer); resolve(code); });
    proc.kill('SIGTERM');
  });
}

// ---------------------------------------------------------------- demo

const STATUS_NAMES = ['Disconnected', 'Connecting', 'Connected', 'Error'];

async function main() {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
  };
  const count = Number(opt('--count', '5'));
  // The relay built here, else the prebuilt one the package ships.
  const relayBin = opt('--relay', nativeBinary('tolvane-relay') ?? path.join(__dirname, '..', 'build', 'tolvane-relay'));
  const t0 = process.hrtime.bigint();
  const stamp = () => `[${(Number(process.hrtime.bigint() - t0) / 1e9).toFixed(3).padStart(6)} s]`;
  const say = (...m) => console.log(stamp(), ...m);

  const { WebTransportClient } = require(path.join(__dirname, '..'));
  const relay = await startRelay(relayBin);
  say(`relay listening at ${relay.url}, certificate sha-256 ${relay.hash}`);

  const hosts = ['alice', 'bob'].map((name) => {
    const client = new WebTransportClient(relay.url, relay.hash);
    const mac = Buffer.from(client.macBytes());
    say(`${name}: MAC ${client.macAddress()}`);
    return { name, client, mac, ip: null, status: null, attempts: 0 };
  });
  const [alice, bob] = hosts;

  // One poll loop, as an application would run it: watch the status, take
  // what arrived, let each host's handler deal with it.
  const handlers = new Map();
  let polling = true;
  const poll = () => {
    if (!polling) return;
    for (const h of hosts) {
      const status = h.client.status();
      if (status !== h.status) {
        h.status = status;
        say(`${h.name}: status ${status} (${STATUS_NAMES[status]}), attempt ${h.client.connectionAttempts()}`);
      }
      const ipBytes = h.client.assignedIpBytes();
      if (ipBytes && (!h.ip || !h.ip.equals(Buffer.from(ipBytes)))) {
        h.ip = Buffer.from(ipBytes);
        say(`${h.name}: assigned address ${h.client.assignedIp()}`);
      }
      for (const frame of h.client.recvAll()) handlers.get(h)?.(frame);
    }
    setImmediate(poll);
  };
  const waitFor = (what, test, ms) =>
    new Promise((resolve, reject) => {
      const deadline = Date.now() + ms;
      const check = () => {
        if (test()) return resolve();
        if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
        setTimeout(check, 5);
      };
      check();
    });

  try {
    poll();
    await waitFor('both clients to be assigned an address', () => hosts.every((h) => h.status === 2 && h.ip), 8000);

    // bob answers ARP and ping for his address.
    handlers.set(bob, (frame) => {
      const answer = respond(frame, bob.mac, bob.ip);
      if (!answer) return;
      bob.client.send(answer);
      say(`bob   <- ${describeFrame(frame)}; answered with ${describeFrame(answer)}`);
    });

    // alice: who has bob's address?
    let bobMac = null;
    let arpSent;
    const arpDone = new Promise((resolve) => {
      handlers.set(alice, (frame) => {
        const eth = parseEthernet(frame);
        const a = eth && eth.type === ETH_ARP && eth.dst.equals(alice.mac) ? parseArp(eth.payload) : null;
        if (a && a.op === 2 && a.senderIp.equals(bob.ip)) {
          bobMac = Buffer.from(a.senderMac);
          resolve(process.hrtime.bigint() - arpSent);
        }
      });
    });
    say(`alice -> ff:ff:ff:ff:ff:ff  ARP who-has ${ipText(bob.ip)} tell ${ipText(alice.ip)}`);
    arpSent = process.hrtime.bigint();
    alice.client.send(arpRequest(alice.mac, alice.ip, bob.ip));
    const arpRtt = await withDeadline(arpDone, 3000, 'the ARP reply');
    say(`alice <- ${macText(bobMac)}  ARP ${ipText(bob.ip)} is-at ${macText(bobMac)} (${ms(arpRtt)} ms)`);

    // alice pings bob.
    const id = process.pid & 0xffff;
    const data = Buffer.from(Array.from({ length: 56 }, (_, i) => i));
    const rtts = [];
    for (let seq = 1; seq <= count; seq++) {
      let sent;
      const reply = new Promise((resolve) => {
        handlers.set(alice, (frame) => {
          const eth = parseEthernet(frame);
          if (!eth || eth.type !== ETH_IPV4 || !eth.dst.equals(alice.mac)) return;
          const p = parseIpv4(eth.payload);
          if (!p || !p.headerOk || p.protocol !== IP_ICMP || !p.src.equals(bob.ip)) return;
          const e = parseIcmpEcho(p.payload);
          if (e && e.checksumOk && e.type === ICMP_ECHO_REPLY && e.id === id && e.seq === seq && e.data.equals(data)) {
            resolve({ rtt: process.hrtime.bigint() - sent, bytes: p.payload.length, ttl: p.ttl });
          }
        });
      });
      sent = process.hrtime.bigint();
      alice.client.send(pingRequest({ srcMac: alice.mac, dstMac: bobMac, srcIp: alice.ip, dstIp: bob.ip, id, seq, data }));
      try {
        const r = await withDeadline(reply, 2000, `the echo reply ${seq}`);
        rtts.push(Number(r.rtt) / 1e6);
        say(`alice <- ${r.bytes} bytes from ${ipText(bob.ip)}: icmp_seq=${seq} ttl=${r.ttl} time=${ms(r.rtt)} ms`);
      } catch {
        say(`alice: request timeout for icmp_seq=${seq}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const loss = Math.round((100 * (count - rtts.length)) / count);
    let summary = `${count} packets transmitted, ${rtts.length} received, ${loss}% packet loss`;
    if (rtts.length) {
      const sorted = [...rtts].sort((a, b) => a - b);
      const avg = rtts.reduce((a, b) => a + b, 0) / rtts.length;
      summary += `; rtt min/avg/max = ${sorted[0].toFixed(3)}/${avg.toFixed(3)}/${sorted[sorted.length - 1].toFixed(3)} ms`;
    }
    say(summary);
    if (rtts.length !== count) throw new Error(`${count - rtts.length} of ${count} echo requests went unanswered`);
  } finally {
    for (const h of hosts) h.client.shutdown();
    say('clients shut down');
    polling = false;
    const code = await stopRelay(relay.proc);
    say(`relay stopped (exit code ${code})`);
  }
}

function ms(ns) {
  return (Number(ns) / 1e6).toFixed(3);
}

function withDeadline(promise, timeoutMs, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer: timed out waiting for ${what}`)), timeoutMs);
    }),
  ]).finally(() => clearTimeout(timer));
}

module.exports = {
  inetChecksum, ethernet, parseEthernet, arp, parseArp, arpRequest, arpReply, ipv4, parseIpv4, icmpEcho, parseIcmpEcho,
  pingRequest, respond, describeFrame, BROADCAST,
};

if (require.main === module) {
  // The demo must end by itself; this is the backstop if something hangs.
  const guard = setTimeout(() => {
    console.error('demo: did not finish within 15 s');
    process.exit(1);
  }, 15000);
  guard.unref();
  main().then(
    () => process.exit(0),
    (err) => {
      console.error(`demo failed: ${err.message}`);
      process.exit(1);
    },
  );
}
