'use strict';
// Loopback HTTP server for the interop page, and the channel through which
// the test drives it. The page POSTs to /rpc and the server holds that
// request until the test has the next command for it; the page's next POST
// carries the command's result and waits for the command after that. So the
// test reads as a script (`await page.call('connect', ...)`) and the page
// needs no way to be reached from outside.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const PAGE_DIR = path.join(__dirname, '..', 'page');
const BROWSER_LINK_DIR = path.join(__dirname, '..', '..', '..', 'lib', 'browser');
const STATIC = {
  '/': { file: path.join(PAGE_DIR, 'index.html'), type: 'text/html; charset=utf-8' },
  '/page.js': { file: path.join(PAGE_DIR, 'page.js'), type: 'text/javascript; charset=utf-8' },
  // tolvane-link/browser as a page loads it: plain modules, no bundler.
  '/browser/link.js': { file: path.join(BROWSER_LINK_DIR, 'link.js'), type: 'text/javascript; charset=utf-8' },
  '/browser/protocol.js': { file: path.join(BROWSER_LINK_DIR, 'protocol.js'), type: 'text/javascript; charset=utf-8' },
};
const MAX_BODY = 1 << 20;

class PageServer {
  // `files`: more routes, { '/path': { file, type } }, beside the page's own.
  // `crossOriginIsolated`: the page is served cross-origin isolated, which
  // gives performance.now() its finest resolution (for benchmarks).
  constructor({ files = {}, crossOriginIsolated = false } = {}) {
    this.files = { ...STATIC, ...files };
    this.isolationHeaders = crossOriginIsolated
      ? { 'cross-origin-opener-policy': 'same-origin', 'cross-origin-embedder-policy': 'require-corp' }
      : {};
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.requests = []; // page requests not yet taken by the test
    this.waiters = []; // test calls waiting for a page request
    this.held = null; // the page request the test answers with its next command
    this.busy = false;
    this.log = [];
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  handle(req, res) {
    const route = req.url.split('?')[0];
    if (req.method === 'GET' && this.files[route]) {
      const { file, type } = this.files[route];
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store', ...this.isolationHeaders });
      res.end(fs.readFileSync(file));
      return;
    }
    if (req.method === 'POST' && route === '/rpc') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => {
        body += chunk;
        if (body.length > MAX_BODY) req.destroy();
      });
      req.on('end', () => {
        let message;
        try {
          message = JSON.parse(body);
        } catch {
          res.writeHead(400).end();
          return;
        }
        this.log.push(message);
        const pending = { message, res };
        const waiter = this.waiters.shift();
        if (waiter) waiter(pending);
        else this.requests.push(pending);
      });
      return;
    }
    res.writeHead(404).end();
  }

  nextRequest(timeoutMs, what) {
    const ready = this.requests.shift();
    if (ready) return Promise.resolve(ready);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(take), 1);
        reject(new Error(`the page did not answer ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      const take = (pending) => {
        clearTimeout(timer);
        resolve(pending);
      };
      this.waiters.push(take);
    });
  }

  // Waits for the page's first request, which tells what the page found.
  async attach(timeoutMs = 20000) {
    this.held = await this.nextRequest(timeoutMs, 'its first request (did the page load?)');
    return this.held.message;
  }

  // Runs `op` in the page and returns its result; a failure in the page is
  // thrown here with the page's error name and message.
  async call(op, args = {}, { timeoutMs = 15000 } = {}) {
    if (!this.held) throw new Error('page not attached');
    if (this.busy) throw new Error(`page is still running an operation; cannot start ${op}`);
    this.busy = true;
    try {
      const held = this.held;
      this.held = null;
      respond(held.res, { op, args });
      this.held = await this.nextRequest(timeoutMs, `the operation ${op}`);
      const { ok, value, error } = this.held.message;
      if (!ok) {
        const err = new Error(`page: ${op} failed: ${error?.name}: ${error?.message}`);
        err.pageError = error;
        throw err;
      }
      return value;
    } finally {
      this.busy = false;
    }
  }

  async close() {
    if (this.held) respond(this.held.res, { op: 'stop', args: {} });
    this.held = null;
    for (const { res } of this.requests.splice(0)) respond(res, { op: 'stop', args: {} });
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

function respond(res, body) {
  if (res.writableEnded || res.destroyed) return;
  res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(JSON.stringify(body));
}

module.exports = { PageServer };
