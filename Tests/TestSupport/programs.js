// Where the JavaScript tests find the built programs: the build folder scripts/test names, else build/.
'use strict';
const path = require('node:path');

function buildDir() {
  return process.env.QUILLORY_BUILD_DIR || path.resolve(__dirname, '..', '..', 'build');
}

function programPath(name) {
  return path.join(buildDir(), 'bin', name);
}

module.exports = { buildDir, programPath };
