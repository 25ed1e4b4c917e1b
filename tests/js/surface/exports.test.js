'use strict';
// What Node.js sees when it loads the package: exports, the status enum and
// the class's members.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const root = path.resolve(__dirname, '../../..');
const link = require(root);
const { ConnectionStatus, WebTransportClient } = link;

const METHODS = [
  'assignedIp', 'assignedIpBytes', 'connectionAttempts', 'isConnected', 'isRegistered', 'macAddress',
  'macBytes', 'recv', 'recvAll', 'send', 'shutdown', 'status',
];

test('exports list ConnectionStatus before WebTransportClient', () => {
  assert.deepEqual(Object.keys(link), ['ConnectionStatus', 'WebTransportClient']);
  assert.equal(typeof WebTransportClient, 'function');
  assert.equal(WebTransportClient.name, 'WebTransportClient');
});

test('the package is the native exports object itself', () => {
  assert.equal(require(path.join(root, 'build', 'tolvane_link.node')), link);
});

test('ConnectionStatus is a plain object of four numbers in order', () => {
  assert.deepEqual(Object.entries(ConnectionStatus), [
    ['Disconnected', 0], ['Connecting', 1], ['Connected', 2], ['Error', 3],
  ]);
  assert.equal(Object.getPrototypeOf(ConnectionStatus), Object.prototype);
  assert.equal(ConnectionStatus[2], undefined, 'no reverse mapping from number to name');
  for (const name of Object.keys(ConnectionStatus)) {
    const d = Object.getOwnPropertyDescriptor(ConnectionStatus, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
});

test('the twelve methods are own prototype properties, alphabetical, writable, enumerable and configurable', () => {
  const proto = WebTransportClient.prototype;
  assert.deepEqual(Object.keys(proto), METHODS);
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), METHODS);
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.value.name, name);
    assert.equal(d.get, undefined, `${name} is no getter`);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  assert.equal(proto.constructor, WebTransportClient);
});

test('there are no static members', () => {
  // Everything beyond what every sloppy-mode function carries.
  const plain = ['length', 'name', 'prototype', 'arguments', 'caller'];
  const statics = Object.getOwnPropertyNames(WebTransportClient).filter((n) => !plain.includes(n));
  assert.deepEqual(statics, []);
});

test('members are methods on the prototype, not instance data', (t) => {
  const client = new WebTransportClient('https://127.0.0.1:9/');
  t.after(() => client.shutdown());
  assert.deepEqual(Object.getOwnPropertyNames(client), []);
  for (const name of METHODS) assert.equal(typeof client[name], 'function', name);
  assert.equal(typeof client.isConnected, 'function', 'reading without a call gives the function');
  assert.equal(typeof client.status(), 'number');
  assert.ok(client instanceof WebTransportClient);
});

test('ESM import gives the same object as default and its members by name', async () => {
  const esm = await import(pathToFileURL(path.join(root, 'index.mjs')).href);
  assert.equal(esm.default, link);
  assert.equal(esm.WebTransportClient, WebTransportClient);
  assert.equal(esm.ConnectionStatus, ConnectionStatus);
});

test('changing ConnectionStatus does not affect the module', (t) => {
  const saved = ConnectionStatus.Disconnected;
  t.after(() => { ConnectionStatus.Disconnected = saved; });
  ConnectionStatus.Disconnected = 99;
  const client = new WebTransportClient('https://127.0.0.1:9/');
  t.after(() => client.shutdown());
  assert.equal(client.status(), 0);
});
