'use strict';
// The package is the native exports object itself.
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'tolvane_link.node');
try {
  module.exports = require(addonPath);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(addonPath)) {
    err.message = `tolvane-link: the add-on is not built (${addonPath} is missing); ` +
      'run `bash scripts/setup.sh` (or `npm install`) in the package directory';
  }
  throw err;
}
