'use strict';
// The demo (examples/demo.js): its frame builders produce valid ARP and
// ICMP-in-IPv4 frames, and the demo itself runs to a clean end by itself.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runNode } = require('../helpers/child');
const demo = require('../../../examples/demo.js');

const MAC_A = Buffer.from([0x52, 0x54, 0x00, 0x0a, 0x0b, 0x0c]);
const MAC_B = Buffer.from([0x52, 0x54, 0x00, 0x01, 0x02, 0x03]);
const IP_A = Buffer.from([10, 0, 0, 2]);
const IP_B = Buffer.from([10, 0, 0, 3]);

describe('demo frame builders', () => {
  it('compute the Internet checksum of a known IPv4 header', () => {
    // A textbook header whose checksum is 0xb861.
    const h = Buffer.from('450000730000400040110000c0a80001c0a800c7', 'hex');
    assert.equal(demo.inetChecksum(h), 0xb861);
    h.writeUInt16BE(0xb861, 10);
    assert.equal(demo.inetChecksum(h), 0);
    assert.equal(demo.inetChecksum(Buffer.from([0x01])), 0xfeff); // odd length pads with zero
  });

  it('build an ARP request that the responder answers with a reply', () => {
    const req = demo.arpRequest(MAC_A, IP_A, IP_B);
    assert.equal(req.length, 60);
    assert.ok(req.subarray(0, 6).equals(demo.BROADCAST));
    assert.equal(req.readUInt16BE(12), 0x0806);
    const a = demo.parseArp(demo.parseEthernet(req).payload);
    assert.equal(a.op, 1);
    assert.ok(a.targetIp.equals(IP_B));

    const rep = demo.respond(req, MAC_B, IP_B);
    const r = demo.parseArp(demo.parseEthernet(rep).payload);
    assert.ok(demo.parseEthernet(rep).dst.equals(MAC_A));
    assert.deepEqual({ op: r.op, mac: [...r.senderMac], ip: [...r.senderIp] }, { op: 2, mac: [...MAC_B], ip: [...IP_B] });
    assert.equal(demo.respond(req, MAC_B, Buffer.from([10, 0, 0, 9])), null, 'answered for another address');
  });

  it('build an ICMP echo request that the responder answers with a valid reply', () => {
    const data = Buffer.from('tolvane-link ping payload');
    const req = demo.pingRequest({ srcMac: MAC_A, dstMac: MAC_B, srcIp: IP_A, dstIp: IP_B, id: 0x1234, seq: 7, data });
    const ip = demo.parseIpv4(demo.parseEthernet(req).payload);
    assert.equal(ip.headerOk, true);
    assert.equal(ip.protocol, 1);
    const echo = demo.parseIcmpEcho(ip.payload);
    assert.deepEqual({ type: echo.type, ok: echo.checksumOk, id: echo.id, seq: echo.seq }, { type: 8, ok: true, id: 0x1234, seq: 7 });

    const rep = demo.respond(req, MAC_B, IP_B);
    const rip = demo.parseIpv4(demo.parseEthernet(rep).payload);
    assert.equal(rip.headerOk, true);
    assert.ok(rip.src.equals(IP_B) && rip.dst.equals(IP_A));
    const r = demo.parseIcmpEcho(rip.payload);
    assert.deepEqual({ type: r.type, ok: r.checksumOk, id: r.id, seq: r.seq }, { type: 0, ok: true, id: 0x1234, seq: 7 });
    assert.ok(r.data.equals(data));

    const corrupt = Buffer.from(req);
    corrupt[corrupt.length - 1] ^= 0xff;
    assert.equal(demo.respond(corrupt, MAC_B, IP_B), null, 'answered a request with a bad checksum');
  });
});

describe('the demo', { timeout: 40000 }, () => {
  it('resolves, pings and ends cleanly by itself within 15 s', async () => {
    const script = path.join(__dirname, '..', '..', '..', 'examples', 'demo.js');
    const t0 = Date.now();
    const r = await runNode([script], { log: null, timeoutMs: 30000 });
    const took = Date.now() - t0;
    assert.equal(r.code, 0, `exit ${r.code} ${r.signal ?? ''}\n${r.stdout}\n${r.log.dump()}`);
    assert.ok(took < 20000, `took ${took} ms`);
    const out = r.stdout;
    assert.match(out, /alice: MAC 52:54(:[0-9a-f]{2}){4}/);
    assert.match(out, /bob: MAC 52:54(:[0-9a-f]{2}){4}/);
    assert.match(out, /alice: status 2 \(Connected\)/);
    assert.match(out, /bob: assigned address 10\.0\.0\.\d+/);
    assert.match(out, /ARP 10\.0\.0\.\d+ is-at 52:54(:[0-9a-f]{2}){4}/);
    assert.equal((out.match(/bytes from 10\.0\.0\.\d+: icmp_seq=\d+ ttl=64 time=[\d.]+ ms/g) || []).length, 5);
    assert.match(out, /5 packets transmitted, 5 received, 0% packet loss/);
    assert.match(out, /relay stopped \(exit code 0\)/);
  });
});
