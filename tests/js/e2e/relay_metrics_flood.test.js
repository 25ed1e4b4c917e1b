'use strict';
// The relay's metrics listener (Prometheus text over plain HTTP, bounded
// like any wire parser) and its defence against a flood of Initials: above a
// number of handshakes in progress, new clients must answer a Retry first,
// so half-open handshakes from addresses that never answer cannot keep a
// legitimate client out.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('../helpers/relay');
const { startRelayAndHost, stopRelayAndHost } = require('../helpers/relay_host');
const { waitUntil } = require('../helpers/wait');
const { metricsUrl, httpGet, parseMetrics, readMetrics, rawExchange, idleConnection } = require('../helpers/metrics');
const { halfOpenInitial } = require('../helpers/quic_initial');

const FLOOD = 100;

async function flood(relay, { from = '127.0.0.2', count = FLOOD } = {}) {
  const sock = dgram.createSocket('udp4');
  await new Promise((resolve) => sock.bind(0, from, resolve));
  for (let i = 0; i < count; i++) {
    await new Promise((resolve, reject) => sock.send(halfOpenInitial(), relay.port, relay.host, (e) => (e ? reject(e) : resolve())));
  }
  return sock;
}

describe('the metrics listener', { timeout: 60000 }, () => {
  let relay;
  let host;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-metrics-'));
    const tokens = path.join(dir, 'metrics-tokens');
    fs.writeFileSync(tokens, 'scrape-me\n');
    ({ relay, host } = await startRelayAndHost(['--metrics', '127.0.0.1:0', '--metrics-token-file', tokens], { log: 'info' }));
  });
  after(async () => {
    await host?.close();
    await relay?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const auth = { headers: { authorization: 'Bearer scrape-me' } };

  it('serves sessions, registrations and forwarding counters in the Prometheus text format', async () => {
    const res = await httpGet(metricsUrl(relay), auth);
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/plain; version=0\.0\.4/);
    assert.match(res.body, /^# HELP tolvane_relay_sessions /m);
    assert.match(res.body, /^# TYPE tolvane_relay_frames_dropped_total counter$/m);
    const before = parseMetrics(res.body);
    for (const name of [
      'tolvane_relay_sessions', 'tolvane_relay_registrations_total', 'tolvane_relay_frames_forwarded_total',
      'tolvane_relay_bytes_forwarded_total', 'tolvane_relay_frames_dropped_total{reason="mac_in_use"}',
      'tolvane_relay_handshakes_failed_total{reason="timeout"}', 'tolvane_relay_stateless_resets_sent_total',
      'tolvane_relay_thread_busy_seconds_total{thread="main"}', 'tolvane_relay_datagrams_repaired_total',
      'tolvane_relay_datagram_repairs_given_up_total', 'tolvane_relay_datagram_repair_copies_dropped_total',
      'tolvane_relay_datagram_repair_duplicates_total', 'tolvane_relay_send_queue_frames',
      'tolvane_relay_send_queue_bytes', 'tolvane_relay_send_queue_head_sojourn_seconds',
      'tolvane_relay_send_queue_dropped_total{cause="trimmed"}', 'tolvane_relay_send_queue_dropped_total{cause="stale"}',
      'tolvane_relay_send_queue_dropped_total{cause="overflow"}', 'tolvane_relay_transport_queue_datagrams',
    ]) {
      assert.ok(Number.isFinite(before[name]), `${name} in ${res.body}`);
    }
    assert.equal(before.tolvane_relay_stateless_resets_sent_total, 0);
    // Build, process and certificate figures that dashboards and alerts know.
    const { version } = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'package.json'), 'utf8'));
    assert.equal(before[`tolvane_relay_build_info{version="${version}"}`], 1, res.body);
    const nowSeconds = Date.now() / 1000;
    const expiry = before.tolvane_relay_certificate_expiry_timestamp_seconds;
    // The generated certificate is valid for 14 days less a minute from a minute ago.
    assert.ok(Math.abs(expiry - (nowSeconds + 14 * 86400 - 120)) < 600, `expiry ${expiry} vs now ${nowSeconds}`);
    assert.ok(before.process_start_time_seconds <= nowSeconds + 1 && before.process_start_time_seconds > nowSeconds - 600,
      `start ${before.process_start_time_seconds}`);
    assert.ok(before.process_resident_memory_bytes > 1 << 20, res.body);
    assert.ok(before.process_open_fds >= 3 && before.process_cpu_seconds_total >= 0, res.body);

    await host.create('a', relay.url, relay.certHash);
    await host.create('b', relay.url, relay.certHash);
    await waitUntil(async () => (await host.snapshot('a')).status === 2 && (await host.snapshot('b')).status === 2, {
      timeoutMs: 8000, what: 'both registered',
    });
    const a = await host.identity('a');
    const frame = Buffer.alloc(100);
    Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff]).copy(frame, 0);
    Buffer.from(a.macBytes).copy(frame, 6);
    await host.send('a', frame);
    await host.collect('b', 1, 5000);
    const after = await readMetrics(relay, auth);
    assert.equal(after.tolvane_relay_sessions, 2);
    assert.equal(after.tolvane_relay_registrations_total, 2);
    assert.equal(after.tolvane_relay_frames_forwarded_total - before.tolvane_relay_frames_forwarded_total, 1);
    assert.equal(after.tolvane_relay_bytes_forwarded_total - before.tolvane_relay_bytes_forwarded_total, 100);
    assert.ok(after.tolvane_relay_handshakes_started_total >= 2);
    // Nothing backed up on an unloaded loopback: the queues are empty.
    assert.equal(after.tolvane_relay_send_queue_frames, 0);
    assert.equal(after.tolvane_relay_send_queue_bytes, 0);
  });

  it('answers only GET /metrics with the bearer token and GET /healthz without, and bad requests with an error', async () => {
    const url = metricsUrl(relay);
    const port = Number(new URL(url).port);
    assert.equal((await httpGet(url)).status, 401);
    assert.equal((await httpGet(url, { headers: { authorization: 'Bearer scrape-m' } })).status, 401);
    assert.equal((await httpGet(url, { headers: { authorization: 'Basic scrape-me' } })).status, 401);
    assert.equal((await httpGet(url.replace('/metrics', '/'), auth)).status, 404);
    for (const [request, status] of [
      ['POST /metrics HTTP/1.1\r\nAuthorization: Bearer scrape-me\r\n\r\n', 405],
      ['GET /metrics\r\n\r\n', 400],
      ['GET /metrics HTTP/2.0\r\n\r\n', 505],
      ['GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n', 400],
      ['GET /metrics HTTP/1.1\r\nAuthorization: Bearer scrape-me\r\nAuthorization: Bearer x\r\n\r\n', 400],
      [`GET /metrics HTTP/1.1\r\nX-Fill: ${'x'.repeat(9000)}\r\n\r\n`, 431],
      ['GET /metrics HTTP/1.1\nAuthorization: Bearer scrape-me\n\n', 200],
      // The liveness probe needs no token.
      ['GET /healthz HTTP/1.1\r\n\r\n', 200],
      ['POST /healthz HTTP/1.1\r\n\r\n', 405],
    ]) {
      const { reply } = await rawExchange(port, request);
      assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), JSON.stringify(request.slice(0, 60)));
    }
  });

  it('closes a connection that sends no request head within its 2 s deadline', async () => {
    const port = Number(new URL(metricsUrl(relay)).port);
    const { reply, ms } = await rawExchange(port, null, { timeoutMs: 15000 });
    assert.equal(reply, '');
    assert.ok(ms >= 1900, `closed after ${ms} ms`);
    assert.equal((await httpGet(metricsUrl(relay), auth)).status, 200, 'still serving');
  });

  // Last here: the idle connections' places are given back only as the
  // relay sees them close.
  it('answers a scraper while sixteen idle connections from another address are open', async () => {
    const port = Number(new URL(metricsUrl(relay)).port);
    const idle = [];
    try {
      for (let i = 0; i < 16; i++) idle.push(await idleConnection(port));
      const { reply } = await rawExchange(port, 'GET /metrics HTTP/1.1\r\nAuthorization: Bearer scrape-me\r\n\r\n',
        { localAddress: '127.0.0.2' });
      assert.match(reply, /^HTTP\/1\.1 200 /);
    } finally {
      for (const sock of idle) sock.destroy();
    }
  });
});

describe('a flood of half-open handshakes', { timeout: 60000 }, () => {
  let relay;
  let host;
  before(async () => {
    ({ relay, host } = await startRelayAndHost(['--max-sessions', '8', '--metrics', '127.0.0.1:0'], { log: 'info' }));
  });
  after(() => stopRelayAndHost({ relay, host }));

  it('does not keep a legitimate client from registering within a second', async () => {
    // From another loopback address: the handshake rate is counted per address.
    const sock = await flood(relay);
    try {
      // Every Initial has had its answer: a connection, or a Retry.
      await waitUntil(async () => {
        const m = await readMetrics(relay);
        return m.tolvane_relay_handshakes_started_total + m.tolvane_relay_retries_sent_total +
          m['tolvane_relay_handshakes_failed_total{reason="rate_limited"}'] >= FLOOD;
      }, { timeoutMs: 5000, what: 'the relay to have answered the flood' });
      const m = await readMetrics(relay);
      assert.ok(m.tolvane_relay_retries_sent_total > 0, JSON.stringify(m));
      assert.ok(m.tolvane_relay_handshakes_started_total < 8 + 64, 'the flood did not fill the connection table');

      const started = Date.now();
      await host.create('legitimate', relay.url, relay.certHash);
      await waitUntil(async () => (await host.snapshot('legitimate')).status === 2, {
        timeoutMs: 1000,
        what: `registration during the flood; client log:\n${host.log.dump()}`,
      });
      assert.equal((await host.snapshot('legitimate')).attempts, 1, `first attempt, after ${Date.now() - started} ms`);
    } finally {
      sock.close();
    }
  });

  it('refuses handshakes beyond the rate of one source address', async () => {
    const limited = await startRelay(['--handshake-rate', '1', '--metrics', '127.0.0.1:0']);
    try {
      const sock = await flood(limited, { from: '127.0.0.3', count: 10 });
      sock.close();
      // At one a second, ten Initials sent at once can at most have two pass
      // before the ten have taken nine seconds.
      await waitUntil(async () => (await readMetrics(limited))['tolvane_relay_handshakes_failed_total{reason="rate_limited"}'] >= 1, {
        timeoutMs: 5000, what: 'rate-limited handshakes',
      });
    } finally {
      await limited.stop();
    }
  });
});
