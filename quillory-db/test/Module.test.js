'use strict';
// Loading the module: the exports and their prototypes, the host's own Symbol.iterator, and
// "SQLITE_USE_URI".
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { native, open, prepare } = require('./host');

const { Database, Statement, StatementIterator, Backup } = native;

test('the exports and their prototype methods, in order', () => {
    assert.deepEqual(Object.keys(native), ['Database', 'Statement', 'StatementIterator', 'Backup', 'initialize']);
    const methods = (cls) => Reflect.ownKeys(cls.prototype).filter((key) => key !== 'constructor');
    assert.deepEqual(methods(Database), ['prepare', 'exec', 'backup', 'serialize', 'function', 'aggregate', 'table',
        'loadExtension', 'close', 'defaultSafeIntegers', 'unsafeMode']);
    assert.deepEqual(methods(Statement), ['run', 'get', 'all', 'iterate', 'bind', 'pluck', 'expand', 'raw',
        'safeIntegers', 'columns', 'toString']);
    assert.deepEqual(methods(StatementIterator), ['next', 'return', Symbol.iterator]);
    assert.deepEqual(methods(Backup), ['transfer', 'close']);
    for (const cls of [Database, Statement, StatementIterator, Backup]) {
        for (const key of methods(cls)) {
            const descriptor = Object.getOwnPropertyDescriptor(cls.prototype, key);
            assert.equal(descriptor.writable && descriptor.enumerable && descriptor.configurable, true, String(key));
        }
    }
});

test('instances are iterable through the host\'s own Symbol.iterator', () => {
    const db = open();
    const iterator = prepare(db, 'SELECT 1 AS one UNION ALL SELECT 2').iterate();
    assert.equal(iterator[Symbol.iterator](), iterator);
    assert.deepEqual([...iterator], [{ one: 1 }, { one: 2 }]);
});

test('SQLITE_USE_URI is read once per process: exactly "1" or "0" changes the setting', () => {
    const script = `
        const { open } = require(${JSON.stringify(path.join(__dirname, 'host.js'))});
        const db = open('file:uri-test?mode=memory');
        process.stdout.write(db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'", db, false, false).pluck().get());
    `;
    const run = (value) => {
        const env = { ...process.env };
        if (value === undefined) delete env.SQLITE_USE_URI; else env.SQLITE_USE_URI = value;
        const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', cwd: require('node:os').tmpdir() });
        assert.equal(child.status, 0, child.stderr);
        return child.stdout;
    };
    // URIs are on in this build: a memory URI opens no file.
    assert.equal(run(undefined), '');
    assert.equal(run('1'), '');
    for (const unchanged of ['true', '', '1 ']) {
        assert.equal(run(unchanged), '', JSON.stringify(unchanged));
    }
    // Off: the URI is an ordinary file name in the working directory.
    const file = run('0');
    assert.match(file, /file:uri-test\?mode=memory$/);
    require('node:fs').rmSync(file, { force: true });
});
