'use strict';
// The package is the native exports object itself: built here from source,
// else the one prebuilt for this platform (lib/native.js).
module.exports = require('./lib/native.js').loadNative('tolvane_link');
