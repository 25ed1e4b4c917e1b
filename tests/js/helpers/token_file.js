'use strict';
// A token file for a relay started with --token-file, in a directory of its
// own so that the suite can rewrite it and remove it without touching others.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// `prefix` names the directory for whoever finds one left behind.
function makeTokenFile(prefix, text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const file = path.join(dir, 'tokens');
  fs.writeFileSync(file, text);
  return { file, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { makeTokenFile };
