'use strict';
// A WebSocket link with the WebTransportClient's polling surface (send,
// recv, recvAll, shutdown), so one benchmark loop drives both.
const WebSocket = require('ws');

class WsLink {
  static connect(url, { timeoutMs = 5000 } = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { perMessageDeflate: false });
      const timer = setTimeout(() => {
        ws.terminate();
        reject(new Error(`WebSocket connect to ${url} timed out`));
      }, timeoutMs);
      ws.once('open', () => {
        clearTimeout(timer);
        resolve(new WsLink(ws));
      });
      ws.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    ws.on('message', (data, isBinary) => {
      if (isBinary) this.inbox.push(data);
    });
  }

  send(frame) {
    if (this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(frame, { binary: true });
    return true;
  }

  recv() {
    return this.inbox.length ? this.inbox.shift() : null;
  }

  recvAll() {
    const all = this.inbox;
    this.inbox = [];
    return all;
  }

  // Bytes accepted by send() but not yet written to the socket.
  buffered() {
    return this.ws.bufferedAmount;
  }

  shutdown() {
    this.ws.close();
  }
}

module.exports = { WsLink };
