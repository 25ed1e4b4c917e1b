'use strict';
// What `npm pack` puts in the tarball: the prebuilt binaries for every add-on
// module the build makes and the relay, what the package's own scripts and
// entry points need, its bundled dependencies, and nothing of the checkout's
// build or tests.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const { platform } = require(path.join(root, 'lib', 'native.js'));
const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const prebuiltDir = path.join(root, 'prebuilds', platform);
const required = process.env.CI === 'true';

// Packs once into a temporary directory and lists the tarball.
let listing;
function tarballFiles() {
  if (listing) return listing;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-pack-'));
  try {
    const name = execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], {
      cwd: root, encoding: 'utf8', timeout: 60_000,
    }).trim().split('\n').pop();
    const entries = execFileSync('tar', ['-tzf', path.join(dir, name)], { encoding: 'utf8', timeout: 30_000 });
    listing = new Set(entries.split('\n').filter(Boolean).map((p) => p.replace(/^package\//, '')));
    return listing;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const noPrebuilds = !fs.existsSync(prebuiltDir) &&
  `no prebuilt binaries in prebuilds/${platform}: run \`npm run prebuild\` first`;

test('the tarball holds a prebuilt binary for every add-on module the build makes, and the relay',
  { skip: !required && noPrebuilds }, () => {
    assert.ok(!noPrebuilds, noPrebuilds || '');
    const files = tarballFiles();
    const modules = fs.readdirSync(path.join(root, 'build')).filter((f) => f.endsWith('.node'));
    assert.ok(modules.includes('tolvane_link.node'), 'the build made the add-on');
    for (const file of [...modules, 'tolvane-relay']) {
      assert.ok(files.has(`prebuilds/${platform}/${file}`), `prebuilds/${platform}/${file} is packed`);
    }
  });

test('the tarball holds what the entry points and the scripts need', { timeout: 90_000 }, () => {
  const files = tarballFiles();
  const wanted = new Set(['package.json', 'README.md', 'CMakeLists.txt', pkg.main, pkg.types, 'lib/native.js']);
  // Every file named by "exports".
  (function collect(value) {
    if (typeof value === 'string') wanted.add(value.replace(/^\.\//, ''));
    else if (value && typeof value === 'object') Object.values(value).forEach(collect);
  })(pkg.exports);
  // Every script file the npm scripts run, and what those run in turn.
  for (const command of Object.values(pkg.scripts)) {
    for (const [, file] of command.matchAll(/\b(?:bash|node)\s+(\S+)/g)) wanted.add(file);
  }
  const cmakeFiles = fs.readdirSync(path.join(root, 'cmake')).map((f) => `cmake/${f}`);
  for (const source of ['CMakeLists.txt', ...cmakeFiles, 'scripts/install.sh', 'scripts/setup.sh', 'scripts/demo.sh']) {
    const text = fs.readFileSync(path.join(root, source), 'utf8');
    for (const [file] of text.matchAll(/\b(?:scripts|examples)\/[\w-]+\.(?:sh|js)\b/g)) wanted.add(file);
  }
  cmakeFiles.forEach((f) => wanted.add(f));
  wanted.add('scripts/debian_archive.sh'); // run by scripts/fetch_sources.sh
  for (const file of wanted) assert.ok(files.has(file), `${file} is packed`);
  assert.ok(files.has('index.d.mts') && files.has('examples/demo.js'));
});

test('the tarball carries the licence and the notices of what the binaries contain', { timeout: 90_000 }, () => {
  const files = tarballFiles();
  for (const file of ['LICENSE', 'THIRD_PARTY_NOTICES.md', 'licenses/LGPL-2.1', 'licenses/LGPL-3', 'licenses/GPL-2', 'licenses/GPL-3']) {
    assert.ok(files.has(file), `${file} is packed`);
  }
  assert.match(fs.readFileSync(path.join(root, 'LICENSE'), 'utf8'), new RegExp(`^${pkg.license} License`));
  const notices = fs.readFileSync(path.join(root, 'THIRD_PARTY_NOTICES.md'), 'utf8');
  for (const name of ['ngtcp2', 'nghttp3', 'fmt', 'spdlog', 'Asio', 'The GCC runtime', 'GnuTLS, Nettle and GMP']) {
    assert.match(notices, new RegExp(`^## ${name}$`, 'm'), `the notices name ${name}`);
  }
});

test('every dependency is bundled, so installing the tarball needs no registry', { timeout: 90_000 }, () => {
  const files = tarballFiles();
  const bundled = new Set(pkg.bundleDependencies ?? []);
  for (const dep of Object.keys(pkg.dependencies ?? {})) {
    assert.ok(bundled.has(dep), `${dep} is bundled`);
    assert.ok(files.has(`node_modules/${dep}/package.json`), `node_modules/${dep} is packed`);
  }
  // A source build finds the Node-API headers there.
  assert.ok(files.has('node_modules/node-api-headers/include/node_api.h'));
});

test('the tarball holds nothing of the checkout\'s builds or tests', { timeout: 90_000 }, () => {
  const stray = [...tarballFiles()].filter((f) => /^(build[^/]*|tests|bench|\.ci)\//.test(f));
  assert.deepEqual(stray, []);
});
