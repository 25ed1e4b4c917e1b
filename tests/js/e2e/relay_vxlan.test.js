'use strict';
// Two relays on two hosts joined into one layer-2 segment the way the
// README describes: each relay's TAP port in a Linux bridge with a VXLAN
// device whose tunnel runs over the path between the hosts. Here the hosts
// are two network namespaces of the test's own, joined by a veth pair; a
// client on each relay hears the other's broadcast and answers it unicast.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { startRelay } = require('../helpers/relay');
const { ClientHost } = require('../helpers/child');
const { connectClient, ethFrame } = require('../helpers/fixtures');
const { waitUntil } = require('../helpers/wait');

const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const root = process.getuid?.() === 0;
const skip = root ? false : process.env.CI ? false : 'needs root (network namespaces, a veth pair, bridges, VXLAN)';

// Both relays hand out addresses from one /24, from different parts of it.
const SITES = [
  { ns: `tolvane-vx1-${process.pid}`, veth: 'tvveth1', underlay: '10.99.0.1', peer: '10.99.0.2', pool: '10.0.0.10' },
  { ns: `tolvane-vx2-${process.pid}`, veth: 'tvveth2', underlay: '10.99.0.2', peer: '10.99.0.1', pool: '10.0.0.100' },
];

function ip(ns, ...args) {
  execFileSync('ip', ['-n', ns, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

describe('two relays joined by VXLAN', { skip, timeout: 60000 }, () => {
  const relays = [];
  const hosts = [];
  const macs = [];
  before(async () => {
    for (const s of SITES) execFileSync('ip', ['netns', 'add', s.ns]);
    execFileSync('ip', ['link', 'add', SITES[0].veth, 'netns', SITES[0].ns, 'type', 'veth', 'peer', 'name', SITES[1].veth,
                        'netns', SITES[1].ns]);
    for (const s of SITES) {
      ip(s.ns, 'link', 'set', 'lo', 'up');
      ip(s.ns, 'addr', 'add', `${s.underlay}/30`, 'dev', s.veth);
      ip(s.ns, 'link', 'set', s.veth, 'up');
      const relay = await startRelay(['--tap', 'tvtap0', '--pool-start', s.pool, '--pool-size', '50'], { netns: s.ns });
      relays.push(relay);
      ip(s.ns, 'link', 'add', 'tvbr0', 'type', 'bridge');
      ip(s.ns, 'link', 'add', 'tvvx0', 'type', 'vxlan', 'id', '42', 'dstport', '4789', 'local', s.underlay, 'remote', s.peer);
      ip(s.ns, 'link', 'set', 'tvtap0', 'master', 'tvbr0');
      ip(s.ns, 'link', 'set', 'tvvx0', 'master', 'tvbr0');
      for (const dev of ['tvtap0', 'tvvx0', 'tvbr0']) ip(s.ns, 'link', 'set', dev, 'up');
      const host = await ClientHost.start({ netns: s.ns });
      hosts.push(host);
      await connectClient(host, 'c', relay);
      macs.push((await host.identity('c')).macBytes);
    }
  });
  after(async () => {
    for (const h of hosts) await h.close();
    for (const r of relays) await r.stop();
    for (const s of SITES) {
      try {
        execFileSync('ip', ['netns', 'del', s.ns]);
      } catch { /* not made */ }
    }
  });

  // Sends `frame` from site `from` until the other site's client has a frame
  // matching `match` (the bridges learn, and the first frames may be
  // flooded before the tunnel is up).
  async function across(from, frame, match, what) {
    const to = 1 - from;
    let got = null;
    await waitUntil(
      async () => {
        await hosts[from].send('c', frame);
        for (const f of await hosts[to].collect('c', 1, 300)) if (!got && match(f)) got = f;
        return got;
      },
      { timeoutMs: 15000, what },
    );
    return got;
  }

  it('carries a broadcast from one relay to the other and the unicast answer back', async () => {
    const hello = ethFrame(BROADCAST, macs[0], 100, 1);
    const heard = await across(0, hello, (f) => f.equals(hello), 'site 1 broadcast at site 2');
    assert.deepEqual([...heard.subarray(6, 12)], macs[0]);
    const answer = ethFrame(macs[0], macs[1], 1400, 2);
    const back = await across(1, answer, (f) => f.equals(answer), 'site 2 unicast answer at site 1');
    assert.equal(back.length, 1400, 'a chunked frame crossed whole');
  });
});
