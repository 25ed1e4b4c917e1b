'use strict';
// The README's programs run as written: extracted from it (tests/js/helpers/
// readme_examples.js), saved beside a node_modules that holds this checkout
// as tolvane-link, and run against `npx tolvane-relay` on its default address,
// in a network namespace of their own so that address is free. The install
// test (tests/install/in_roots.sh) runs the same with each Debian root's
// Node.js against the installed package.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { extractExamples } = require('../helpers/readme_examples');

const root = path.resolve(__dirname, '../../..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');

test('every js block of the README is a marked example or fragment, one example per module format', () => {
  const { examples } = extractExamples(readme);
  const formats = examples.map((e) => path.extname(e.file)).sort();
  assert.deepEqual(formats, ['.js', '.mjs'], 'a CommonJS and an ES module example');
  const cjs = examples.find((e) => e.file.endsWith('.js'));
  assert.match(cjs.code, /require\('tolvane-link'\)/);
  assert.doesNotMatch(cjs.code, /^\s*(import|export)\s/m, 'no ESM syntax in the CommonJS example');
  const esm = examples.find((e) => e.file.endsWith('.mjs'));
  assert.match(esm.code, /^import .* from 'tolvane-link\/link';$/m);
});

test('the Quick start shows the installed package first, then the checkout', () => {
  const quick = readme.slice(readme.indexOf('\n## Quick start'), readme.indexOf('\n## ', readme.indexOf('\n## Quick start') + 1));
  const installed = quick.indexOf('### With the installed package');
  const checkout = quick.indexOf('### In a checkout');
  assert.ok(installed > 0 && checkout > installed, 'installed package before checkout');
  assert.match(quick.slice(installed, checkout), /npm install tolvane-link\nnpx tolvane-relay/);
});

// A namespace: as root directly, otherwise in a user namespace of our own.
const unshare = process.getuid() === 0 ? ['unshare', '--net'] : ['unshare', '--net', '--map-root-user'];
const probe = spawnSync(unshare[0], [...unshare.slice(1), 'ip', 'link', 'set', 'lo', 'up'], { encoding: 'utf8' });
const built = fs.existsSync(path.join(root, 'build', 'tolvane_link_events.node')) && fs.existsSync(path.join(root, 'build', 'tolvane-relay'));
const cannot = !built ? 'the add-on and the relay are not built (scripts/setup.sh)'
  : probe.status !== 0 ? `no network namespace here: ${(probe.stderr || probe.error?.message || '').trim()}` : null;

test('the README examples run as written against npx tolvane-relay', { skip: (process.env.CI !== 'true' && cannot) || false, timeout: 200_000 }, (t) => {
  assert.equal(cannot, null, cannot ?? '');
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-readme-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.mkdirSync(path.join(app, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(root, path.join(app, 'node_modules', 'tolvane-link'));
  fs.symlinkSync(path.join(root, 'bin', 'tolvane-relay.js'), path.join(app, 'node_modules', '.bin', 'tolvane-relay'));
  const r = spawnSync(unshare[0], [...unshare.slice(1), 'sh', '-c', 'ip link set lo up && exec "$@"', '_',
    process.execPath, path.join(__dirname, '..', 'helpers', 'readme_examples.js'), path.join(root, 'README.md'), app],
  { encoding: 'utf8', timeout: 190_000 });
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, /README examples: ran as written/);
});
