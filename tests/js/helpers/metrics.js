'use strict';
// Reads the relay's metrics listener: plain HTTP on loopback.
const http = require('node:http');
const net = require('node:net');

// The URL the relay printed ("metrics http://HOST:PORT/metrics").
function metricsUrl(relay) {
  const line = relay.stdoutLines.find((l) => l.startsWith('metrics '));
  if (!line) throw new Error(`the relay printed no metrics URL: ${JSON.stringify(relay.stdoutLines)}`);
  return line.slice('metrics '.length);
}

// Resolves with { status, headers, body }.
function httpGet(url, { headers = {}, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers, timeout: timeoutMs }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url} timed out`)));
    req.on('error', reject);
  });
}

// The samples of a metrics text: { 'name{labels}': number }.
function parseMetrics(text) {
  const samples = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const space = line.lastIndexOf(' ');
    samples[line.slice(0, space)] = Number(line.slice(space + 1));
  }
  return samples;
}

async function readMetrics(relay, options) {
  const res = await httpGet(metricsUrl(relay), options);
  if (res.status !== 200) throw new Error(`metrics answered ${res.status}: ${res.body}`);
  return parseMetrics(res.body);
}

// Sends raw bytes on a new TCP connection; resolves with everything the
// server sent until it closed the connection, and how long that took.
function rawExchange(port, bytes, { timeoutMs = 10000, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const sock = net.connect({ port, host: '127.0.0.1', localAddress });
    let reply = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`the server kept the connection open for ${timeoutMs} ms`));
    }, timeoutMs);
    sock.setEncoding('latin1');
    sock.on('connect', () => { if (bytes !== null) sock.write(bytes); });
    sock.on('data', (d) => { reply += d; });
    sock.on('error', () => {}); // a reset after the answer is fine
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({ reply, ms: Date.now() - started });
    });
  });
}

// A connection that only waits; resolves once it is established.
function idleConnection(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => resolve(sock));
    sock.on('error', (e) => { if (!sock.connecting) return; reject(e); });
  });
}

module.exports = { metricsUrl, httpGet, parseMetrics, readMetrics, rawExchange, idleConnection };
