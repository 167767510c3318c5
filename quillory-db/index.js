'use strict';
// Loads the native module build/lib/quillory_db.node, from the build named by QUILLORY_BUILD_DIR or else
// from the repository's build/, whatever the working directory.
const path = require('node:path');

const buildDir = process.env.QUILLORY_BUILD_DIR
    ? path.resolve(process.env.QUILLORY_BUILD_DIR)
    : path.join(__dirname, '..', 'build');

module.exports = require(path.join(buildDir, 'lib', 'quillory_db.node'));
