'use strict';
// Where this package's native parts come from. A module built here from
// source (build/, by `npm rebuild tolvane-link` or in a checkout) wins over the
// prebuilt one shipped for this platform (prebuilds/<platform>-<arch>/), since
// a source build is made only when the prebuilt one does not fit or is not
// wanted. The add-on modules and the relay are found the same way.
const fs = require('node:fs');
const path = require('node:path');

const platform = `${process.platform}-${process.arch}`;

// Hints for the most likely reasons a prebuilt module does not load here.
function hint(message) {
  if (/libgnutls\.so\.30/.test(message)) {
    return 'GnuTLS is missing: install the Debian package libgnutls30 (libgnutls30t64 on Debian 13)';
  }
  if (/GLIBC_[0-9.]+' not found/.test(message)) return 'this system\'s glibc is older than the prebuilt one needs';
  return null;
}

// The loader for the package whose top directory is `root`.
function nativeLoader(root) {
  const prebuiltDir = path.join(root, 'prebuilds', platform);
  const buildDir = path.join(root, 'build');

  // The places `file` (a module file name or an executable) may be, in order.
  function candidates(file) {
    return [path.join(buildDir, file), path.join(prebuiltDir, file)];
  }

  // The path of an executable of the package, such as 'tolvane-relay', or null.
  function nativeBinary(name) {
    return candidates(name).find((file) => fs.existsSync(file)) ?? null;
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
    const howToBuild = 'run `npm rebuild tolvane-link`, which takes the prebuilt module when it loads and ' +
      'otherwise builds from source, naming any Debian package that is missing for that ' +
      '(in a checkout: `bash scripts/setup.sh`)';
    let err;
    if (failures.length === 0) {
      err = new Error(`tolvane-link: the add-on is not built and no prebuilt ${file} exists for ${platform}; ${howToBuild}`);
      err.code = 'MODULE_NOT_FOUND';
    } else {
      const reasons = failures.map(({ candidate, err: e }) => {
        const why = hint(String(e.message));
        return `${path.relative(root, candidate)}: ${e.message}${why ? ` (${why})` : ''}`;
      });
      err = new Error(`tolvane-link: ${file} does not load on this system: ${reasons.join('; ')}; ${howToBuild}`);
      err.code = failures[failures.length - 1].err.code;
      err.cause = failures[failures.length - 1].err;
    }
    throw err;
  }

  return { loadNative, nativeBinary, prebuiltDir, buildDir };
}

module.exports = { ...nativeLoader(path.join(__dirname, '..')), nativeLoader, platform, loadFailureHint: hint };
