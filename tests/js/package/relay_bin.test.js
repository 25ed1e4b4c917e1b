'use strict';
// `bin/tolvane-relay.js` (what `npx tolvane-relay` runs): the relay's exit
// status comes back, signals reach it, and it never outlives the wrapper's
// starter.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { RELAY_BIN, REPO_ROOT } = require('../helpers/relay');

const WRAPPER = path.join(REPO_ROOT, 'bin', 'tolvane-relay.js');
const env = { ...process.env, TOLVANE_RELAY_BIN: RELAY_BIN };

function children(pid) {
  try {
    return execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' })
      .split('\n').map((l) => Number(l.trim())).filter(Boolean);
  } catch {
    return [];
  }
}

function exited(proc) {
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
}

// Starts `command` and resolves once the relay below it says it listens;
// `ended` settles when every process holding its standard output has closed
// it, that is when the wrapper and the relay are both gone.
async function startThrough(command, args) {
  const proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const ended = new Promise((resolve) => proc.stdout.once('close', resolve));
  const lines = readline.createInterface({ input: proc.stdout });
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => { if (/^listening /.test(line)) resolve(); });
    proc.once('exit', (code, signal) => reject(new Error(`ended before listening: ${code} ${signal}`)));
  });
  proc.removeAllListeners('exit');
  return { proc, ended };
}

test('the relay\'s exit status comes back through the wrapper', async (t) => {
  const cases = [
    { args: ['--version'], code: 0 },
    { args: ['--no-such-option'], code: 2 },
  ];
  for (const { args, code } of cases) {
    await t.test(args.join(' '), async () => {
      const direct = spawn(RELAY_BIN, args, { stdio: 'ignore' });
      const wrapped = spawn(process.execPath, [WRAPPER, ...args], { stdio: 'ignore', env });
      const [d, w] = await Promise.all([exited(direct), exited(wrapped)]);
      assert.equal(d.code, code);
      assert.deepEqual(w, d);
    });
  }
});

test('a signal to the wrapper reaches the relay, and the wrapper ends as the relay did', { timeout: 30_000 }, async () => {
  const { proc, ended } = await startThrough(process.execPath, [WRAPPER, '--listen', '127.0.0.1:0']);
  const relays = children(proc.pid);
  assert.equal(relays.length, 1, 'the wrapper runs one relay');
  const exit = exited(proc);
  proc.kill('SIGTERM');
  await ended;
  const { code, signal } = await exit;
  assert.ok(code === 0 || signal === 'SIGTERM', `wrapper ended with ${code} ${signal}`);
  assert.deepEqual(children(proc.pid), []);
});

test('the relay ends when the shell that started the wrapper is ended (as npm exec does)', async () => {
  // `; true` keeps the shell from handing itself over to node, as `sh -c` under npm exec.
  const { proc, ended } = await startThrough('sh', ['-c', `"${process.execPath}" "${WRAPPER}" --listen 127.0.0.1:0; true`]);
  const leftovers = () => children(proc.pid).flatMap((w) => [w, ...children(w)]);
  const started = leftovers();
  assert.equal(started.length, 2, 'the shell runs the wrapper, the wrapper the relay');
  proc.kill('SIGKILL');
  // Bounded so that a relay left running fails the test instead of holding it open.
  let timer;
  const gone = await Promise.race([
    ended.then(() => true),
    new Promise((resolve) => { timer = setTimeout(resolve, 20_000, false); }),
  ]);
  clearTimeout(timer);
  for (const pid of started) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
  assert.ok(gone, 'the wrapper and the relay ended with the shell');
});
