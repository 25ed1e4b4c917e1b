'use strict';
// Reads a Chromium net log (--log-net-log) and reports what name lookups and
// connections the browser made. Chromium may be stopped before it closes the
// log's JSON, so a missing tail is tolerated.
const fs = require('node:fs');

const LOOPBACK = /^(127\.0\.0\.1|\[::1\]):\d+$/;
// Event types that mean a real DNS query (stub resolver, system resolver or
// DNS over HTTPS), as opposed to a request the resolver answered itself.
const DNS_QUERY_EVENT = /^(DNS_TRANSACTION|HOST_RESOLVER_DNS_TASK$|HOST_RESOLVER_SYSTEM_TASK$|DOH_URL_REQUEST$)/;
const SENT_EVENT = /^(UDP_BYTES_SENT|SOCKET_BYTES_SENT)$/;

function parseNetLog(file) {
  let text = fs.readFileSync(file, 'utf8').trimEnd().replace(/,$/, '');
  if (!text.endsWith('}')) {
    // A half-written last event: cut it off.
    text = text.slice(0, text.lastIndexOf('\n')).trimEnd().replace(/,$/, '');
  }
  // Close the events array and the log object unless Chromium did.
  if (!text.endsWith(']}')) text += ']}';
  return JSON.parse(text);
}

function checkNetLog(file) {
  const log = parseNetLog(file);
  const typeName = new Map(Object.entries(log.constants.logEventTypes).map(([name, id]) => [id, name]));
  const bySource = new Map();
  const dnsQueries = [];
  const resolvedHosts = new Set();
  const webTransportVersions = [];
  for (const event of log.events) {
    const name = typeName.get(event.type) || String(event.type);
    const p = event.params || {};
    if (DNS_QUERY_EVENT.test(name)) dnsQueries.push(`${name} ${JSON.stringify(p).slice(0, 200)}`);
    if (name === 'HOST_RESOLVER_MANAGER_REQUEST' && p.host) resolvedHosts.add(p.host);
    if (name === 'QUIC_SESSION_WEBTRANSPORT_SESSION_READY') webTransportVersions.push(p.webtransport_http3_version);
    let s = bySource.get(event.source.id);
    if (!s) bySource.set(event.source.id, (s = { peers: new Set(), sent: false, connected: false }));
    for (const a of [p.address, p.remote_address, ...(Array.isArray(p.address_list) ? p.address_list : [])]) {
      if (typeof a === 'string') s.peers.add(a);
    }
    if (SENT_EVENT.test(name)) s.sent = true;
    if (name === 'TCP_CONNECT' && p.remote_address) s.connected = true;
  }
  const remoteAddresses = new Set();
  const nonLoopbackTraffic = [];
  for (const s of bySource.values()) {
    for (const peer of s.peers) {
      remoteAddresses.add(peer);
      // A UDP connect() to an outside address (Chromium probes IPv6 that way)
      // sends nothing; bytes sent or a TCP connection would have.
      if (!LOOPBACK.test(peer) && (s.sent || s.connected)) nonLoopbackTraffic.push(peer);
    }
  }
  // Every host Chromium asked its resolver for is either a loopback literal
  // or the ~NOTFOUND the resolver rules map all names to.
  const unmappedHosts = [...resolvedHosts].filter((h) => !/^[a-z]+:\/\/(127\.0\.0\.1(:\d+)?|~notfound)$/.test(h));
  return {
    events: log.events.length,
    dnsQueries,
    unmappedHosts,
    remoteAddresses: [...remoteAddresses],
    nonLoopbackTraffic,
    webTransportVersions, // the draft each established session negotiated
  };
}

module.exports = { checkNetLog, parseNetLog };
