'use strict';
// The net log check of the interop test, on hand-made logs: it must see what
// it is there to catch, also in a log whose tail Chromium never wrote.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { checkNetLog } = require('./lib/netlog');

const TYPES = {
  HOST_RESOLVER_MANAGER_REQUEST: 1,
  DNS_TRANSACTION: 2,
  UDP_CONNECT: 3,
  UDP_BYTES_SENT: 4,
  TCP_CONNECT: 5,
  SOCKET_CONNECT: 6,
  HOST_RESOLVER_SYSTEM_TASK: 7,
  QUIC_SESSION_WEBTRANSPORT_SESSION_READY: 8,
};

function writeLog(events, { truncate = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-netlog-'));
  const file = path.join(dir, 'netlog.json');
  const lines = events.map(([type, source, params]) => JSON.stringify({ phase: 0, source: { id: source, type: 1 }, time: '1', type: TYPES[type], params }));
  let text = `{"constants":${JSON.stringify({ logEventTypes: TYPES })},\n"events": [\n${lines.join(',\n')}`;
  text += truncate ? `,\n{"phase":0,"source":{"id":99,` : '\n]}\n';
  fs.writeFileSync(file, text);
  return { file, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

const clean = [
  ['HOST_RESOLVER_MANAGER_REQUEST', 1, { host: 'http://~notfound' }],
  ['HOST_RESOLVER_MANAGER_REQUEST', 2, { host: 'https://127.0.0.1:4433' }],
  ['UDP_CONNECT', 3, { address: '127.0.0.1:4433' }],
  ['UDP_BYTES_SENT', 3, { byte_count: 1250 }],
  ['TCP_CONNECT', 4, { local_address: '127.0.0.1:5000', remote_address: '127.0.0.1:8000' }],
  // The IPv6 reachability probe: a connect() on a UDP socket, nothing sent.
  ['UDP_CONNECT', 5, { address: '[2001:4860:4860::8888]:443' }],
  ['SOCKET_CONNECT', 6, { address: '[2001:4860:4860::8888]:443', net_error: -109 }],
];

for (const truncate of [false, true]) {
  test(`a loopback-only log passes${truncate ? ' (unfinished tail)' : ''}`, (t) => {
    const { file, cleanup } = writeLog(clean, { truncate });
    t.after(cleanup);
    const r = checkNetLog(file);
    assert.equal(r.events, clean.length);
    assert.deepEqual(r.dnsQueries, []);
    assert.deepEqual(r.unmappedHosts, []);
    assert.deepEqual(r.nonLoopbackTraffic, []);
    assert.ok(r.remoteAddresses.includes('127.0.0.1:4433'));
  });
}

test('a DNS query or a system resolver task is reported', (t) => {
  const { file, cleanup } = writeLog([...clean, ['DNS_TRANSACTION', 7, { hostname: 'clients2.google.com' }], ['HOST_RESOLVER_SYSTEM_TASK', 8, {}]]);
  t.after(cleanup);
  const r = checkNetLog(file);
  assert.equal(r.dnsQueries.length, 2);
  assert.match(r.dnsQueries[0], /^DNS_TRANSACTION .*clients2\.google\.com/);
});

test('a host name that escaped the resolver rules is reported', (t) => {
  const { file, cleanup } = writeLog([...clean, ['HOST_RESOLVER_MANAGER_REQUEST', 7, { host: 'https://clients2.google.com' }]]);
  t.after(cleanup);
  assert.deepEqual(checkNetLog(file).unmappedHosts, ['https://clients2.google.com']);
});

test('bytes sent or a TCP connection to an outside address are reported', (t) => {
  const { file, cleanup } = writeLog([
    ...clean,
    ['UDP_CONNECT', 7, { address: '142.250.0.1:443' }],
    ['UDP_BYTES_SENT', 7, { byte_count: 1250 }],
    ['TCP_CONNECT', 8, { local_address: '10.0.0.5:40000', remote_address: '8.8.8.8:53' }],
  ]);
  t.after(cleanup);
  assert.deepEqual(checkNetLog(file).nonLoopbackTraffic.sort(), ['142.250.0.1:443', '8.8.8.8:53']);
});

test('the draft each WebTransport session negotiated is reported', (t) => {
  const { file, cleanup } = writeLog([
    ...clean,
    ['QUIC_SESSION_WEBTRANSPORT_SESSION_READY', 9, { http_datagram_version: 'Rfc', webtransport_http3_version: 'draft-02' }],
    ['QUIC_SESSION_WEBTRANSPORT_SESSION_READY', 10, { http_datagram_version: 'Rfc', webtransport_http3_version: 'draft-07' }],
  ]);
  t.after(cleanup);
  assert.deepEqual(checkNetLog(file).webTransportVersions, ['draft-02', 'draft-07']);
});
