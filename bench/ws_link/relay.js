#!/usr/bin/env node
'use strict';
// The WebSocket link emulator users run today, as a baseline: every binary
// message is one Ethernet frame. A learning switch between the connected
// clients (broadcast and unknown destinations go to all others), or, with
// --echo, every frame straight back to its sender.
//
//   node bench/ws_link/relay.js [--listen HOST:PORT] [--echo]
// Prints `listening <ip>:<port>` once it accepts connections; exits on
// SIGINT/SIGTERM.
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const echo = args.includes('--echo');
const listenAt = args.includes('--listen') ? args[args.indexOf('--listen') + 1] : '127.0.0.1:0';
const sep = listenAt.lastIndexOf(':');
const host = listenAt.slice(0, sep).replace(/^\[|\]$/g, '');
const port = Number(listenAt.slice(sep + 1));

const wss = new WebSocketServer({ host, port, perMessageDeflate: false, maxPayload: 1 << 20 });
const macTable = new Map(); // MAC as 12 hex digits -> socket

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    if (echo) {
      ws.send(data, { binary: true });
      return;
    }
    if (data.length < 14) return;
    const src = data.toString('hex', 6, 12);
    if (!(data[6] & 1)) macTable.set(src, ws);
    const dst = data.toString('hex', 0, 6);
    const target = data[0] & 1 ? undefined : macTable.get(dst);
    if (target) {
      if (target !== ws && target.readyState === target.OPEN) target.send(data, { binary: true });
      return;
    }
    for (const other of wss.clients) {
      if (other !== ws && other.readyState === other.OPEN) other.send(data, { binary: true });
    }
  });
  ws.on('close', () => {
    for (const [mac, s] of macTable) if (s === ws) macTable.delete(mac);
  });
});

wss.on('listening', () => {
  const a = wss.address();
  const shown = a.family === 'IPv6' ? `[${a.address}]` : a.address;
  process.stdout.write(`listening ${shown}:${a.port}\n`);
});

const stop = () => wss.close(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
