'use strict';
// Where this package's native parts come from: the platform package that
// npm installs beside it as an optional dependency (@tolvane/link-linux-x64-gnu
// and so on, holding the prebuilt add-on modules and the relay), else a build
// from source in build/ (`npm run build-from-source`, for platforms without a
// prebuilt package or where it does not load). In a checkout the build comes
// first, as development needs. The add-on modules and the relay are found
// the same way.
const fs = require('node:fs');
const path = require('node:path');

const platform = `${process.platform}-${process.arch}`;

// glibc or musl, as the platform packages' "libc" field names them.
function libcFamily() {
  if (process.platform !== 'linux') return null;
  const header = process.report?.getReport?.().header;
  return header?.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The platform packages that are published, by platform and C library.
const platformPackages = {
  'linux-x64-glibc': '@tolvane/link-linux-x64-gnu',
  'linux-arm64-glibc': '@tolvane/link-linux-arm64-gnu',
};

// Hints for the most likely reasons a module does not load here.
function hint(message) {
  if (/libgnutls\.so\.30/.test(message)) {
    return 'GnuTLS is missing: install the Debian package libgnutls30 (libgnutls30t64 on Debian 13)';
  }
  if (/GLIBC_[0-9.]+' not found/.test(message)) return 'this system\'s glibc is older than the module needs';
  return null;
}

// The loader for the package whose top directory is `root`. `libc` is for
// tests; it defaults to this system's.
function nativeLoader(root, { libc = libcFamily() } = {}) {
  const buildDir = path.join(root, 'build');
  const version = (() => {
    try { return JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version; } catch { return null; }
  })();
  const platformPackage = platformPackages[`${platform}-${libc}`] ?? null;
  const checkout = fs.existsSync(path.join(root, 'tests', 'cpp'));

  // The installed platform package's directory, or null.
  function platformDir() {
    if (!platformPackage) return null;
    try {
      return path.dirname(require.resolve(`${platformPackage}/package.json`, { paths: [root] }));
    } catch {
      return null;
    }
  }

  // The places `file` (a module file name or an executable) may be, in order.
  function candidates(file) {
    const prebuilt = platformDir();
    const dirs = checkout ? [buildDir, prebuilt] : [prebuilt, buildDir];
    return dirs.filter(Boolean).map((dir) => path.join(dir, file));
  }

  // The path of an executable of the package, such as 'tolvane-relay', or null.
  function nativeBinary(name) {
    return candidates(name).find((file) => fs.existsSync(file)) ?? null;
  }

  const buildFromSource = 'build from source: `npm explore tolvane-link -- npm run build-from-source` ' +
    '(a C++20 compiler, CMake and a few -dev packages, which a missing one\'s message names; ' +
    'in a checkout: `bash scripts/setup.sh`)';

  // What to do when no module loads.
  function howToFix() {
    if (!platformPackage) {
      return `no prebuilt package exists for ${platform}${libc ? ` (${libc})` : ''}; ${buildFromSource}`;
    }
    if (!platformDir()) {
      return `the prebuilt package ${platformPackage} is not installed (npm leaves optional dependencies ` +
        `out with --omit=optional or --no-optional): install it with ` +
        `\`npm install ${platformPackage}${version ? `@${version}` : ''}\`, or ${buildFromSource}`;
    }
    return buildFromSource;
  }

  // Loads the add-on module NAME (e.g. 'tolvane_link' for NAME.node).
  function loadNative(name) {
    const file = `${name}.node`;
    const failures = [];
    for (const candidate of candidates(file)) {
      if (!fs.existsSync(candidate)) continue;
      try {
        return require(candidate);
      } catch (err) {
        failures.push({ candidate, err });
      }
    }
    let err;
    if (failures.length === 0) {
      err = new Error(`tolvane-link: no ${file} for ${platform}: ${howToFix()}`);
      err.code = 'MODULE_NOT_FOUND';
    } else {
      const reasons = failures.map(({ candidate, err: e }) => {
        const why = hint(String(e.message));
        return `${candidate}: ${e.message}${why ? ` (${why})` : ''}`;
      });
      err = new Error(`tolvane-link: ${file} does not load on this system: ${reasons.join('; ')}; ${howToFix()}`);
      err.code = failures[failures.length - 1].err.code;
      err.cause = failures[failures.length - 1].err;
    }
    throw err;
  }

  return { loadNative, nativeBinary, platformPackage, platformDir, buildDir };
}

module.exports = { ...nativeLoader(path.join(__dirname, '..')), nativeLoader, platform, libcFamily, platformPackages, loadFailureHint: hint };
