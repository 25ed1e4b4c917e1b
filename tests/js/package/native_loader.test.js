'use strict';
// Which native module the package loads: a source build over the prebuilt one,
// the prebuilt one when the source build is absent or broken, and a message
// that says what to run when neither loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const { nativeLoader, platform } = require(path.join(root, 'lib', 'native.js'));
const addon = path.join(root, 'build', 'tolvane_link.node');

// A package directory holding `files` ({relative path: 'addon' | 'garbage'}).
function fixture(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [rel, kind] of Object.entries(files)) {
    const file = path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (kind === 'addon') fs.copyFileSync(addon, file);
    else fs.writeFileSync(file, 'not a shared object\n');
  }
  return dir;
}

const prebuilt = `prebuilds/${platform}/tolvane_link.node`;
const built = 'build/tolvane_link.node';

const loads = [
  { name: 'only the prebuilt module', files: { [prebuilt]: 'addon' }, from: prebuilt },
  { name: 'a source build wins over the prebuilt module', files: { [built]: 'addon', [prebuilt]: 'garbage' }, from: built },
  { name: 'a broken source build falls back to the prebuilt module', files: { [built]: 'garbage', [prebuilt]: 'addon' }, from: prebuilt },
];
for (const c of loads) {
  test(`loads ${c.name}`, (t) => {
    const dir = fixture(t, c.files);
    const link = nativeLoader(dir).loadNative('tolvane_link');
    assert.deepEqual(Object.keys(link), ['ConnectionStatus', 'WebTransportClient']);
    assert.equal(require.cache[path.join(dir, c.from)]?.exports, link, `loaded from ${c.from}`);
  });
}

const failures = [
  { name: 'neither exists', files: {}, code: 'MODULE_NOT_FOUND', says: [/not built and no prebuilt tolvane_link\.node exists/] },
  { name: 'none loads', files: { [built]: 'garbage', [prebuilt]: 'garbage' }, says: [/does not load on this system/, /build\/tolvane_link\.node: /, new RegExp(`prebuilds/${platform}/tolvane_link\\.node: `)] },
];
for (const c of failures) {
  test(`names the fix when ${c.name}`, (t) => {
    const dir = fixture(t, c.files);
    assert.throws(() => nativeLoader(dir).loadNative('tolvane_link'), (err) => {
      for (const re of c.says) assert.match(err.message, re);
      assert.match(err.message, /npm rebuild tolvane-link/);
      if (c.code) assert.equal(err.code, c.code);
      return true;
    });
  });
}

test('the relay is found beside the modules, a source build first', (t) => {
  const dir = fixture(t, { [`prebuilds/${platform}/tolvane-relay`]: 'garbage' });
  const loader = nativeLoader(dir);
  assert.equal(loader.nativeBinary('tolvane-relay'), path.join(dir, 'prebuilds', platform, 'tolvane-relay'));
  fs.mkdirSync(path.join(dir, 'build'));
  fs.writeFileSync(path.join(dir, 'build', 'tolvane-relay'), '');
  assert.equal(loader.nativeBinary('tolvane-relay'), path.join(dir, 'build', 'tolvane-relay'));
  assert.equal(loader.nativeBinary('no-such-binary'), null);
});
