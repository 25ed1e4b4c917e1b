'use strict';
// A build from source on a machine that lacks a library stops at configure
// with one message naming the Debian packages to install, all of them at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const haveCmake = spawnSync('cmake', ['--version']).status === 0;

// Each case hides libraries from CMake the way a machine without them would
// look: pkg-config finds no .pc files, find_package finds no config.
const cases = [
  { name: 'GnuTLS', env: { PKG_CONFIG_LIBDIR: '/nonexistent' }, args: [], packages: ['libgnutls28-dev'] },
  {
    name: 'fmt and spdlog together',
    env: {},
    args: ['-DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON', '-DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON'],
    packages: ['libfmt-dev', 'libspdlog-dev'],
  },
  { name: 'GoogleTest', env: {}, args: ['-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON'], packages: ['libgtest-dev libgmock-dev'] },
];

for (const c of cases) {
  test(`a missing ${c.name} is named as Debian packages to install`, { skip: !haveCmake && 'cmake is not installed', timeout: 60_000 }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-req-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const r = spawnSync('cmake', ['-S', root, '-B', dir, ...c.args], {
      env: { ...process.env, ...c.env }, encoding: 'utf8', timeout: 50_000,
    });
    assert.notEqual(r.status, 0, 'configure must fail');
    const out = r.stdout + r.stderr;
    assert.match(out, /Missing what the build needs:/);
    assert.match(out, new RegExp(`apt-get install ${c.packages.join(' ')}\\s`), out);
    assert.match(out, /npm explore tolvane-link -- npm run build-from-source/);
    assert.doesNotMatch(out, /Building (ngtcp2|nghttp3)/, 'stops before compiling anything');
  });
}
