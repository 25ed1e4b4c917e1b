'use strict';
// Child processes whose log records a test reads from stderr.
//
// A record line looks like
//   [2026-01-02T03:04:05.678Z INFO tolvane::napi_bindings] [WebTransport] ...
// parseRecord() splits it; LogCapture collects them as they arrive and lets a
// test wait for one. ClientHost drives WebTransportClient objects living in a
// forked node process (client_host.js) over IPC.
const { fork, spawn } = require('node:child_process');
const path = require('node:path');
const { withTimeout } = require('./wait');

const RECORD = /^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z) (TRACE|DEBUG|INFO|WARN|ERROR) (\S+)\] (.*)$/;

function parseRecord(line) {
  const m = RECORD.exec(line);
  if (!m) return null;
  return { time: Date.parse(m[1]), level: m[2], target: m[3], message: m[4], line };
}

const children = new Set();
process.on('exit', () => {
  for (const proc of children) {
    try { proc.kill('SIGKILL'); } catch { /* gone */ }
  }
});

function track(proc) {
  children.add(proc);
  proc.once('exit', () => children.delete(proc));
}

// A record matches a string by exact message, a RegExp by test(), or a
// function by its verdict; `level` narrows it further.
function matcher(match, level) {
  const test =
    typeof match === 'string' ? (r) => r.message === match
      : match instanceof RegExp ? (r) => match.test(r.message)
        : match;
  return (r) => (!level || r.level === level) && test(r);
}

class LogCapture {
  constructor(stream) {
    this.records = [];
    this.otherLines = [];
    this.waiters = new Set();
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl).replace(/\r$/, '');
        partial = partial.slice(nl + 1);
        this.addLine(line);
      }
    });
    stream.on('end', () => {
      if (partial) this.addLine(partial);
      partial = '';
    });
  }

  addLine(line) {
    const record = parseRecord(line);
    if (!record) {
      this.otherLines.push(line);
      return;
    }
    record.received = Date.now();
    this.records.push(record);
    for (const w of [...this.waiters]) {
      if (w.test(record)) {
        this.waiters.delete(w);
        w.resolve(record);
      }
    }
  }

  find(match, level) {
    return this.records.filter(matcher(match, level));
  }

  messages(level) {
    return this.records.filter((r) => !level || r.level === level).map((r) => r.message);
  }

  // Resolves with the first record (already seen or yet to come) matching.
  waitFor(match, { level, timeoutMs = 5000 } = {}) {
    const test = matcher(match, level);
    const seen = this.records.find(test);
    if (seen) return Promise.resolve(seen);
    let waiter;
    const p = new Promise((resolve) => {
      waiter = { test, resolve };
      this.waiters.add(waiter);
    });
    return withTimeout(p, timeoutMs, `log record ${String(match)}${level ? ` (${level})` : ''}`).finally(() =>
      this.waiters.delete(waiter));
  }

  // Resolves once `count` matching records have been seen.
  async waitForCount(match, count, { level, timeoutMs = 5000 } = {}) {
    const test = matcher(match, level);
    const deadline = Date.now() + timeoutMs;
    while (this.records.filter(test).length < count) {
      if (Date.now() > deadline) {
        throw new Error(`expected ${count} records ${String(match)}, saw ${this.records.filter(test).length}: ${JSON.stringify(this.messages())}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return this.records.filter(test);
  }

  dump() {
    return this.records.map((r) => r.line).concat(this.otherLines).join('\n');
  }
}

function childEnv(log, extra) {
  const env = { ...process.env, TOLVANE_LOG_STYLE: 'never', ...extra };
  if (log === null) delete env.TOLVANE_LOG;
  else env.TOLVANE_LOG = log;
  return env;
}

// Runs `node <args>` to completion (or kills it after timeoutMs) and returns
// { code, signal, stdout, log } with log a LogCapture of its stderr.
async function runNode(args, { log = 'info', env = {}, timeoutMs = 20000, cwd } = {}) {
  const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv(log, env), cwd });
  track(proc);
  const capture = new LogCapture(proc.stderr);
  let stdout = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (c) => { stdout += c; });
  const done = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
  let timer;
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => {
      proc.kill('SIGKILL');
      resolve(null);
    }, timeoutMs);
  });
  const result = await Promise.race([done, timedOut]);
  clearTimeout(timer);
  const final = result || { ...(await done), timedOut: true };
  return { ...final, stdout, log: capture };
}

class ClientHost {
  constructor(proc) {
    this.proc = proc;
    this.log = new LogCapture(proc.stderr);
    this.nextId = 1;
    this.pending = new Map();
    proc.on('message', (msg) => {
      if (msg.ready) return;
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) {
        const err = new Error(msg.error.message);
        err.code = msg.error.code;
        err.remoteName = msg.error.name;
        p.reject(err);
      } else {
        p.resolve(msg.result);
      }
    });
    proc.once('exit', (code, signal) => {
      this.exitCode = code;
      this.exitSignal = signal;
      for (const p of this.pending.values()) p.reject(new Error(`client host exited (code ${code}, signal ${signal})`));
      this.pending.clear();
    });
  }

  // log: the TOLVANE_LOG value (null leaves it unset); gc: --expose-gc.
  // netns: run the host inside that network namespace (as root).
  static async start({ log = 'info', gc = false, env = {}, timeoutMs = 10000, netns = null } = {}) {
    const nodeArgs = gc ? ['--expose-gc'] : [];
    const proc = fork(path.join(__dirname, 'client_host.js'), [], {
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
      ...(netns
        ? { execPath: 'ip', execArgv: ['netns', 'exec', netns, process.execPath, ...nodeArgs] }
        : { execArgv: nodeArgs }),
      env: childEnv(log, env),
      serialization: 'advanced',
    });
    track(proc);
    const host = new ClientHost(proc);
    await withTimeout(
      new Promise((resolve, reject) => {
        proc.on('message', (m) => m.ready && resolve());
        proc.once('exit', (code) => reject(new Error(`client host exited at start (code ${code}): ${host.log.dump()}`)));
      }),
      timeoutMs,
      'client host start',
    );
    return host;
  }

  request(op, fields = {}, timeoutMs = 10000) {
    const id = this.nextId++;
    const p = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.send({ id, op, ...fields });
    });
    return withTimeout(p, timeoutMs, `client host ${op}`);
  }

  // Constructs `new WebTransportClient(...args)` under `name`; resolves with
  // the child's Date.now() just before construction.
  async create(name, ...args) {
    return (await this.request('create', { name, args })).started;
  }

  // Constructs and shuts down in one go; resolves with { started, attempts }.
  createShutdown(name, ...args) {
    return this.request('createShutdown', { name, args });
  }

  call(name, method, ...args) {
    return this.request('call', { name, method, args });
  }

  snapshot(name) {
    return this.request('snapshot', { name });
  }

  identity(name) {
    return this.request('identity', { name });
  }

  send(name, frame) {
    return this.request('send', { name, frame });
  }

  shutdown(name) {
    return this.call(name, 'shutdown');
  }

  async collect(name, count, timeoutMs = 5000) {
    const frames = await this.request('collect', { name, count, timeoutMs }, timeoutMs + 5000);
    return frames.map((f) => Buffer.from(f.buffer, f.byteOffset, f.byteLength));
  }

  // Numbered frames from one client to another at a fixed rate; see
  // stream() in client_host.js for the options and the result.
  stream(options) {
    const bound = options.durationMs + (options.drainMs ?? 3000) + 10000;
    return this.request('stream', options, bound);
  }

  // Records every state change of a client; intervalMs 0 polls on every
  // turn of the child's event loop.
  watch(name, { intervalMs = 0 } = {}) {
    return this.request('watch', { name, intervalMs });
  }

  unwatch(name) {
    return this.request('unwatch', { name });
  }

  // The changes recorded so far; the watch goes on.
  watched(name) {
    return this.request('watched', { name });
  }

  drop(name) {
    return this.request('drop', { name }, 20000);
  }

  constants() {
    return this.request('constants');
  }

  // process.memoryUsage() of the host, after a full collection if it was
  // started with gc: true.
  memory() {
    return this.request('memory');
  }

  // Asks the child to exit, kills it if it does not within timeoutMs.
  async close({ timeoutMs = 3000 } = {}) {
    const proc = this.proc;
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    try {
      proc.send({ id: 0, op: 'exit' });
    } catch { /* channel already closed */ }
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    await exited;
    clearTimeout(timer);
  }
}

module.exports = { ClientHost, LogCapture, parseRecord, runNode };
