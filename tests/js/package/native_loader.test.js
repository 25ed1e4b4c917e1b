'use strict';
// Which native module the package loads: the platform package's over a
// source build (a checkout's own build first), the other when one is absent
// or broken, and a message that says what to run when neither loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const { nativeLoader, platform } = require(path.join(root, 'lib', 'native.js'));
// The loader is asked as on a glibc system, where this platform has a package.
const libc = 'glibc';
const platformPackage = `@tolvane/link-${platform}-gnu`;
const addon = path.join(root, 'build', 'tolvane_link.node');

// A package directory holding `files` ({relative path: 'addon' | 'garbage'}).
function fixture(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [rel, kind] of Object.entries(files)) {
    const file = path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (kind === 'addon') fs.copyFileSync(addon, file);
    else if (kind === 'manifest') fs.writeFileSync(file, JSON.stringify({ name: path.basename(path.dirname(file)), version: '0.1.0' }));
    else fs.writeFileSync(file, 'not a shared object\n');
  }
  return dir;
}

const prebuilt = `node_modules/${platformPackage}/tolvane_link.node`;
const platformManifest = `node_modules/${platformPackage}/package.json`;
const built = 'build/tolvane_link.node';

// A fixture whose files are 'addon', 'garbage' or, for package.json, a manifest.
function withManifest(files) {
  return Object.keys(files).some((f) => f.startsWith('node_modules/')) ? { ...files, [platformManifest]: 'manifest' } : files;
}

const loads = [
  { name: 'only the platform package', files: { [prebuilt]: 'addon' }, from: prebuilt },
  { name: 'only a source build', files: { [built]: 'addon' }, from: built },
  { name: 'the platform package over a source build', files: { [built]: 'garbage', [prebuilt]: 'addon' }, from: prebuilt },
  { name: 'a source build where the platform package does not load', files: { [built]: 'addon', [prebuilt]: 'garbage' }, from: built },
  { name: 'a checkout\'s build over the platform package', files: { [built]: 'addon', [prebuilt]: 'garbage', 'tests/cpp/x_test.cpp': 'garbage' }, from: built },
];
for (const c of loads) {
  test(`loads ${c.name}`, (t) => {
    const dir = fixture(t, withManifest(c.files));
    const link = nativeLoader(dir, { libc }).loadNative('tolvane_link');
    assert.deepEqual(Object.keys(link), ['ConnectionStatus', 'WebTransportClient']);
    assert.equal(require.cache[path.join(dir, c.from)]?.exports, link, `loaded from ${c.from}`);
  });
}

const buildFromSource = /npm explore tolvane-link -- npm run build-from-source/;
const failures = [
  {
    name: 'the platform package is not installed and nothing is built', files: {}, libc, code: 'MODULE_NOT_FOUND',
    says: [new RegExp(`${platformPackage} is not installed`), new RegExp(`npm install ${platformPackage}@0\\.1\\.0`), buildFromSource],
  },
  {
    name: 'this platform has no package', files: {}, libc: 'musl', code: 'MODULE_NOT_FOUND',
    says: [new RegExp(`no prebuilt package exists for ${platform} \\(musl\\)`), buildFromSource],
  },
  {
    name: 'none loads', files: { [built]: 'garbage', [prebuilt]: 'garbage' }, libc,
    says: [/does not load on this system/, /build\/tolvane_link\.node: /, new RegExp(`${platformPackage}/tolvane_link\\.node: `), buildFromSource],
  },
];
for (const c of failures) {
  test(`names the fix when ${c.name}`, (t) => {
    const dir = fixture(t, withManifest({ ...c.files, 'package.json': 'manifest' }));
    assert.throws(() => nativeLoader(dir, { libc: c.libc }).loadNative('tolvane_link'), (err) => {
      for (const re of c.says) assert.match(err.message, re);
      if (c.code) assert.equal(err.code, c.code);
      return true;
    });
  });
}

test('the relay is found beside the modules, the platform package\'s first', (t) => {
  const dir = fixture(t, withManifest({ [`node_modules/${platformPackage}/tolvane-relay`]: 'garbage', 'build/tolvane-relay': 'garbage' }));
  const loader = nativeLoader(dir, { libc });
  assert.equal(loader.nativeBinary('tolvane-relay'), path.join(dir, 'node_modules', platformPackage, 'tolvane-relay'));
  fs.rmSync(path.join(dir, 'node_modules'), { recursive: true });
  assert.equal(loader.nativeBinary('tolvane-relay'), path.join(dir, 'build', 'tolvane-relay'));
  assert.equal(loader.nativeBinary('no-such-binary'), null);
});
