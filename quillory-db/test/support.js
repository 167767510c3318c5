'use strict';
// Test helpers beside the host wrapper: scratch folders, the test extension's path, and hostile setters.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.QUILLORY_BUILD_DIR
    ? path.resolve(process.env.QUILLORY_BUILD_DIR)
    : path.join(__dirname, '..', '..', 'build');

const extensionPath = path.join(buildDir, 'lib', 'quillory_db_test_extension.so');

// A module built with the sanitizers needs the AddressSanitizer runtime ahead of every other library, which
// only a preload can arrange: rerun this test file with it, and report what that run reports.
const asanMarker = path.join(buildDir, 'lib', 'quillory_db.asan');
if (fs.existsSync(asanMarker) && !(process.env.LD_PRELOAD ?? '').includes('libasan')) {
    const runtime = fs.readFileSync(asanMarker, 'utf8').trim();
    const env = {
        ...process.env,
        LD_PRELOAD: [runtime, process.env.LD_PRELOAD].filter(Boolean).join(' '),
        // Node itself does not free everything at exit.
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    };
    const child = require('node:child_process').spawnSync(process.execPath,
        [...process.execArgv, ...process.argv.slice(1)], { env, stdio: 'inherit' });
    process.exit(child.status ?? 1);
}

// A fresh folder under the system's temporary folder, removed when the process exits.
function scratchDir() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-db-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// Runs the body with a setter for the key on the prototype, then removes it. The setter does what
// `hostile` does, then defines the property on its receiver as an assignment would have.
function withSetter(prototype, key, hostile, body) {
    Object.defineProperty(prototype, key, {
        configurable: true,
        set(value) {
            hostile();
            Object.defineProperty(this, key, { value, writable: true, enumerable: true, configurable: true });
        },
    });
    try {
        return body();
    } finally {
        delete prototype[key];
    }
}

module.exports = { buildDir, extensionPath, scratchDir, withSetter };
