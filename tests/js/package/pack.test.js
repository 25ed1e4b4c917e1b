'use strict';
// What `npm pack` puts in the tarball: what the package's own scripts and
// entry points need, its bundled dependencies, no install script, and nothing
// of the checkout's build, tests or binaries; and what scripts/pack.sh makes
// of the prebuilt binaries: a package a platform holding every add-on module
// the build makes and the relay, which npm installs only where it fits.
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

test('the platform package holds every add-on module the build makes and the relay, and fits only its platform',
  { skip: !required && noPrebuilds, timeout: 120_000 }, (t) => {
    assert.ok(!noPrebuilds, noPrebuilds || '');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-platform-pack-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const made = execFileSync('bash', ['scripts/pack.sh', dir], { cwd: root, encoding: 'utf8', timeout: 110_000 })
      .trim().split('\n');
    const name = `@tolvane/link-${platform}-gnu`;
    const tarball = made.find((f) => path.basename(f) === `tolvane-link-${platform}-gnu-${pkg.version}.tgz`);
    assert.ok(tarball, `scripts/pack.sh made the ${name} tarball: ${made.join(', ')}`);
    const files = new Set(execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map((p) => p.replace(/^package\//, '')));
    const modules = fs.readdirSync(prebuiltDir).filter((f) => f.endsWith('.node'));
    assert.ok(modules.includes('tolvane_link.node') && modules.includes('tolvane_link_events.node'), 'both add-on modules are prebuilt');
    for (const file of [...modules, 'tolvane-relay', 'LICENSE', 'THIRD_PARTY_NOTICES.md', 'licenses/LGPL-2.1']) {
      assert.ok(files.has(file), `${file} is in ${name}`);
    }
    const manifest = JSON.parse(execFileSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
    assert.equal(manifest.name, name);
    assert.equal(manifest.version, pkg.version);
    assert.deepEqual([manifest.os, manifest.cpu, manifest.libc], [['linux'], [process.arch], ['glibc']]);
    assert.equal(manifest.scripts, undefined, 'the platform package runs no script');
    assert.equal(pkg.optionalDependencies?.[name], pkg.version, `the main package pulls ${name} in at its own version`);
    // Every other platform prebuilt (linux-arm64, cross-compiled) fits only its own.
    for (const other of fs.readdirSync(path.join(root, 'prebuilds')).filter((d) => /^linux-/.test(d))) {
      const file = made.find((f) => path.basename(f) === `tolvane-link-${other}-gnu-${pkg.version}.tgz`);
      assert.ok(file, `scripts/pack.sh packed prebuilds/${other}`);
      const m = JSON.parse(execFileSync('tar', ['-xzOf', file, 'package/package.json'], { encoding: 'utf8' }));
      assert.deepEqual([m.name, m.os, m.cpu, m.libc], [`@tolvane/link-${other}-gnu`, ['linux'], [other.slice('linux-'.length)], ['glibc']]);
      assert.equal(pkg.optionalDependencies?.[m.name], pkg.version);
    }
  });

test('installing the main package runs no script', () => {
  for (const hook of ['preinstall', 'install', 'postinstall']) {
    assert.equal(pkg.scripts?.[hook], undefined, `no ${hook} script`);
  }
  // npm runs `node-gyp rebuild` for a package with a binding.gyp and no install script.
  assert.ok(!fs.existsSync(path.join(root, 'binding.gyp')));
  for (const [name, version] of Object.entries(pkg.optionalDependencies ?? {})) {
    assert.match(name, /^@tolvane\/link-linux-(x64|arm64)-gnu$/);
    assert.equal(version, pkg.version, `${name} at the main package's version`);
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
  for (const source of ['CMakeLists.txt', ...cmakeFiles, 'scripts/build_from_source.sh', 'scripts/setup.sh', 'scripts/demo.sh']) {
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
  const stray = [...tarballFiles()].filter((f) => /^(build[^/]*|tests|bench|\.ci|prebuilds)\//.test(f));
  assert.deepEqual(stray, []);
});
