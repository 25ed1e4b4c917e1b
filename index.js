'use strict';
// The package is the native exports object itself.
module.exports = require('./build/tolvane_link.node');
