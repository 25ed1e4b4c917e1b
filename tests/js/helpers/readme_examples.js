'use strict';
// The README's programs, as a reader takes them: every ```js block marked
// `<!-- example: FILE -->` on the line before is saved as FILE, and run as the
// Quick start says: a relay from `npx tolvane-relay` on its default address
// (127.0.0.1:4433), then each example with RELAY_CERT_SHA256. Blocks marked
// `<!-- fragment -->` are pieces of a program, not run.
//   node readme_examples.js README APP_DIR
// APP_DIR holds node_modules/tolvane-link (installed, or a link to a
// checkout) and node_modules/.bin/tolvane-relay. Run it where 127.0.0.1:4433
// is free: the tests run it in a network namespace of its own. Prints what
// each program printed and exits non-zero with the reason if one did not
// print what the README shows. Plain Node.js 18, as it also runs in the
// install test's roots.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// [{ file, code, line }] for the examples, [{ line }] for the fragments;
// throws for a js block that is neither.
function extractExamples(markdown) {
  const lines = markdown.split('\n');
  const examples = [];
  const fragments = [];
  for (let i = 0; i < lines.length; i++) {
    if (!/^```(js|javascript|mjs|cjs)\s*$/.test(lines[i])) continue;
    const end = lines.indexOf('```', i + 1);
    if (end < 0) throw new Error(`README line ${i + 1}: an unterminated code block`);
    const marker = (lines[i - 1] ?? '').trim();
    const example = /^<!-- example: ([\w.-]+) -->$/.exec(marker);
    if (example) examples.push({ file: example[1], code: lines.slice(i + 1, end).join('\n') + '\n', line: i + 1 });
    else if (marker === '<!-- fragment -->') fragments.push({ line: i + 1 });
    else throw new Error(`README line ${i + 1}: a js block marked neither <!-- example: FILE --> nor <!-- fragment -->`);
    i = end;
  }
  return { examples, fragments };
}

// A child whose output is collected line by line; `waitFor(re)` resolves with
// the first line matching `re`, or rejects when the child exits first.
function run(command, args, options) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const w of waiters) w.reject(new Error(`${path.basename(args[0] ?? command)} exited (${code ?? signal}) before printing ${w.re}`));
    resolve(exited);
  }));
  let pending = '';
  const take = (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of [...waiters]) {
        if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
      }
    }
  };
  child.stdout.setEncoding('utf8').on('data', take);
  child.stderr.setEncoding('utf8').on('data', take);
  return {
    child, lines, exit,
    waitFor(re) {
      const seen = lines.find((l) => re.test(l));
      if (seen !== undefined) return Promise.resolve(seen);
      if (exited) return Promise.reject(new Error(`${command} exited before printing ${re}`));
      return new Promise((resolve, reject) => waiters.push({ re, resolve, reject }));
    },
  };
}

// What the README shows each example printing, in order.
const expected = {
  'client.js': (peerMac) => [/^my MAC ([0-9a-f]{2}:){5}[0-9a-f]{2}$/, /^assigned 10\.\d+\.\d+\.\d+$/,
    new RegExp(`^frame of 60 bytes from ${peerMac}$`)],
  'link.mjs': () => [/^status connecting 1$/, /^status connected 1$/, /^registered ([0-9a-f]{2}:){5}[0-9a-f]{2} as 10\.\d+\.\d+\.\d+$/, /^sent true$/],
};

async function main([readme, appDir]) {
  const { examples } = extractExamples(fs.readFileSync(readme, 'utf8'));
  const files = examples.map((e) => e.file).sort();
  if (files.join(',') !== Object.keys(expected).sort().join(',')) {
    throw new Error(`the README's examples are ${files.join(', ')}; this runner knows ${Object.keys(expected).join(', ')}`);
  }
  for (const e of examples) fs.writeFileSync(path.join(appDir, e.file), e.code);

  const procs = [];
  // Each wait is bounded by the work: a relay start, a connect and a
  // registration, each well under a second, on a loaded machine far longer.
  const bound = (promise, what) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within 60 s`)), 60_000).unref())]);
  try {
    const relay = run(path.join(appDir, 'node_modules', '.bin', 'tolvane-relay'), [], { cwd: appDir });
    procs.push(relay);
    const hash = (await bound(relay.waitFor(/^cert-sha256 [0-9a-f]{64}$/), 'certificate hash from the relay')).split(' ')[1];
    await bound(relay.waitFor(/^listening 127\.0\.0\.1:4433$/), 'listening line from the relay');
    const env = { ...process.env, RELAY_CERT_SHA256: hash };

    // client.js first, so it is there when link.mjs broadcasts.
    const client = run(process.execPath, ['client.js'], { cwd: appDir, env });
    procs.push(client);
    await bound(client.waitFor(expected['client.js']()[1]), 'assigned address in client.js');
    const link = run(process.execPath, ['link.mjs'], { cwd: appDir, env });
    procs.push(link);
    for (const re of expected['link.mjs']()) await bound(link.waitFor(re), `${re} from link.mjs`);
    const linkMac = link.lines.find((l) => l.startsWith('registered ')).split(' ')[1];
    for (const re of expected['client.js'](linkMac)) await bound(client.waitFor(re), `${re} from client.js`);

    // Ctrl-C ends each, with status 0.
    for (const [name, p] of [['link.mjs', link], ['client.js', client]]) {
      p.child.kill('SIGINT');
      const { code, signal } = await bound(p.exit, `exit of ${name} after SIGINT`);
      if (code !== 0) throw new Error(`${name} ended with ${code ?? signal} after SIGINT`);
    }
    if (!link.lines.includes('closed')) throw new Error('link.mjs did not print "closed" after SIGINT');
    for (const p of procs.slice(1)) console.log(`--- ${p === client ? 'client.js' : 'link.mjs'}\n${p.lines.join('\n')}`);
    console.log('README examples: ran as written');
  } finally {
    for (const p of procs) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGTERM');
    await Promise.all(procs.map((p) => p.exit));
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    console.error(`README examples: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { extractExamples };
