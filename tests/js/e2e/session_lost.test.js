'use strict';
// The relay (echoing) closes every session a second after it was
// established: the client notices at once, keeps its registration and
// address through the back-off, and reconnects after 2 s; a frame sent
// during the back-off goes out on the next session.
//
// Between attempt 2's start and its registration the client is
// unregistered only for one handshake, and on a busy machine the watch may
// not be scheduled at all for that long (its accessors give the processor
// up while unregistered, to the very worker that is registering). So the
// relay is held (SIGSTOP) from the loss until the watch has seen that state,
// which then lasts until the relay is let go.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { sleep, waitUntil } = require('../helpers/wait');
const { connectClient, pattern } = require('../helpers/fixtures');

describe('a session the relay closes', { timeout: 40000 }, () => {
  let relay;
  let host;
  let lost;
  let changes;
  let relayHeld = false;
  const letRelayGo = () => {
    if (relayHeld) relay.proc.kill('SIGCONT');
    relayHeld = false;
  };
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--close-after', '1', '--echo'], { log: 'info' }));
    await connectClient(host, 'a', relay);
    await host.watch('a');
    lost = await host.log.waitFor(/^\[WebTransport\] Connection lost: /, { timeoutMs: 5000 });
    relay.proc.kill('SIGSTOP');
    relayHeld = true;
    // A snapshot taken once the back-off has begun: the worker clears
    // isConnected just before it logs the schedule (the "Connection lost"
    // record comes earlier, from the session loop, so a snapshot right
    // after that one could still catch the moment before the store).
    await host.log.waitFor('[WebTransport] Scheduling reconnection in 2s...', { timeoutMs: 5000 });
    host.afterLost = await host.snapshot('a');
    host.sentDuringBackoff = pattern(1200, 5);
    host.sendResult = await host.send('a', host.sentDuringBackoff);
    await host.log.waitFor('[WebTransport] Reconnection attempt 2 (delay was 2s)...', { timeoutMs: 6000 });
    // Attempt 2 cannot register while the relay is held; its handshake
    // gives up only after 10 s, so the state stays for the watch that long.
    await waitUntil(async () => (await host.watched('a')).some((c) => c.attempts === 2 && !c.registered), {
      timeoutMs: 8000, what: 'the watch to see attempt 2 unregistered',
    }).catch(() => {});
    letRelayGo();
    await host.log.waitFor('[WebTransport] Connecting to ' + relay.url + '...', { timeoutMs: 3000 });
    host.echoed = await host.collect('a', 1, 3000);
    // Second session: registered again, then closed again.
    await host.log.waitForCount(/^\[WebTransport\] Connection lost: /, 2, { timeoutMs: 6000 });
    await sleep(200);
    changes = await host.unwatch('a');
  });
  after(async () => {
    letRelayGo();
    await host?.close();
    await relay?.stop();
  });

  it('logs the loss as a warning with a description', () => {
    assert.equal(lost.level, 'WARN');
    assert.ok(lost.message.length > '[WebTransport] Connection lost: '.length, 'no description');
    assert.equal(host.log.find('[WebTransport] Scheduling reconnection in 2s...', 'INFO').length >= 1, true);
  });

  it('clears isConnected at once but keeps the registration and the address', () => {
    const s = host.afterLost;
    assert.equal(s.connected, false);
    assert.equal(s.registered, true);
    assert.equal(s.status, 2);
    assert.equal(s.ip, '10.0.0.2');
    assert.deepEqual(s.ipBytes, [10, 0, 0, 2]);

    const down = changes.find((c) => !c.connected);
    assert.ok(down, 'connected never became false');
    assert.ok(Math.abs(down.at - lost.time) < 500, `connected cleared ${down.at - lost.time} ms after the record`);
    assert.equal(down.registered, true);
  });

  it('clears the registration only when attempt 2 starts, about 2 s later', () => {
    const attempt2 = host.log.find('[WebTransport] Reconnection attempt 2 (delay was 2s)...', 'INFO')[0];
    const gap = attempt2.time - lost.time;
    assert.ok(gap >= 1000 && gap <= 3000, `attempt 2 began ${gap} ms after the loss`);
    const unregistered = changes.find((c) => !c.registered);
    assert.ok(unregistered, 'registration never cleared');
    assert.ok(unregistered.at >= lost.time + 1000, `registration cleared ${unregistered.at - lost.time} ms after the loss`);
    // The address stays through all of it.
    for (const c of changes) assert.equal(c.ip, '10.0.0.2', JSON.stringify(c));
  });

  it('registers again on the new session and counts the attempts', () => {
    const attempts = [...new Set(changes.map((c) => c.attempts))];
    assert.deepEqual(attempts, [1, 2]);
    const again = changes.filter((c) => c.attempts === 2 && c.status === 2 && c.connected);
    assert.ok(again.length > 0, 'not registered on the second session');
    assert.ok(changes.every((c) => c.status !== 3));
  });

  it('sends a frame queued during the back-off on the next session', () => {
    assert.equal(host.sendResult, true);
    assert.equal(host.echoed.length, 1);
    assert.ok(host.echoed[0].equals(host.sentDuringBackoff));
  });
});
