'use strict';
// Module registration: exports, prototypes, initialize, the type-tag guard, privileged construction,
// SQLite errors and "SQLITE_USE_URI".
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { native, SqliteError, open, prepare } = require('./host');
const { extensionPath } = require('./support');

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

test('initialize names the first argument that is not a function and then stores none', () => {
    const f = () => {};
    const rows = [
        [[], 'Expected first argument to be a function'],
        [[f], 'Expected second argument to be a function'],
        [[f, f, 1], 'Expected third argument to be a function'],
        [[f, f, f, null, f], 'Expected fourth argument to be a function'],
        [[f, f, f, f, 'x'], 'Expected fifth argument to be a function'],
        [[{}, f, f, f, f], 'Expected first argument to be a function'],
    ];
    for (const [args, message] of rows) {
        assert.throws(() => native.initialize(...args), { name: 'TypeError', message });
    }
    // Nothing was replaced: SQLite errors still use the host's class.
    const db = open();
    assert.throws(() => db.exec('nonsense'), SqliteError);
});

test('initialize replaces all five functions when called again', () => {
    class OtherError extends Error {
        constructor(message, code) {
            super(message);
            this.code = code;
            this.other = true;
        }
    }
    const host = require('./host');
    native.initialize(OtherError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    try {
        assert.throws(() => open().exec('nonsense'), { other: true, code: 'SQLITE_ERROR' });
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});

test('a method called on the wrong receiver is an illegal invocation', () => {
    const db = open();
    const statement = prepare(db, 'SELECT 1');
    const illegal = { name: 'TypeError', message: 'Illegal invocation' };
    assert.throws(() => Statement.prototype.run.call(db), illegal);
    assert.throws(() => Statement.prototype.get.call({}), illegal);
    assert.throws(() => Database.prototype.exec.call(statement, 'SELECT 1'), illegal);
    assert.throws(() => Database.prototype.close.call(undefined), illegal);
    assert.throws(() => Backup.prototype.close.call(Object.create(Backup.prototype)), illegal);
    // Instance getters are guarded by the type tag alone.
    const open_ = Object.getOwnPropertyDescriptor(db, 'open').get;
    const busy = Object.getOwnPropertyDescriptor(statement, 'busy').get;
    assert.equal(open_.call(db), true);
    assert.throws(() => open_.call(statement), illegal);
    assert.throws(() => open_.call({}), illegal);
    assert.throws(() => busy.call(db), illegal);
    assert.throws(() => open_.call(42), illegal);
});

test('the receiver that passed the guard last does not let look-alikes through', async () => {
    const illegal = { name: 'TypeError', message: 'Illegal invocation' };
    const db = open();
    db.exec('CREATE TABLE t (x)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?)');
    insert.run(1);
    // Right after a call on the real one: objects that inherit from it, or stand for it, are refused.
    assert.throws(() => insert.run.call(Object.create(insert), 2), illegal);
    assert.throws(() => insert.run.call(new Proxy(insert, {}), 2), illegal);
    assert.throws(() => Statement.prototype.run.call(db, 2), illegal);
    const iterator = prepare(db, 'SELECT x FROM t').iterate();
    assert.deepEqual(iterator.next(), { value: { x: 1 }, done: false });
    assert.throws(() => StatementIterator.prototype.next.call(Object.create(iterator)), illegal);
    assert.throws(() => Statement.prototype.get.call(iterator), illegal);
    iterator.return();

    // Once the last receiver is collected, its place is taken by new objects of the same class.
    const v8 = require('node:v8');
    const vm = require('node:vm');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    (() => {
        const other = open();
        prepare(other, 'SELECT 1').get();
        other.close();
    })();
    for (let round = 0; round < 5; round++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    for (let round = 0; round < 3; round++) {
        const db2 = open();
        const statement = prepare(db2, 'SELECT 7 AS n');
        assert.deepEqual(statement.get(), { n: 7 });
        assert.throws(() => statement.get.call(Object.create(statement)), illegal);
        db2.close();
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    insert.run(3);
    assert.deepEqual(prepare(db, 'SELECT count(*) AS n FROM t').get(), { n: 2 });
});

test('only native code constructs statements, iterators and backups', () => {
    assert.throws(() => new Statement(), { name: 'TypeError', message: 'Statements can only be constructed by the db.prepare() method' });
    assert.throws(() => new StatementIterator(), { name: 'TypeError', message: 'Disabled constructor' });
    assert.throws(() => new Backup(), { name: 'TypeError', message: 'Disabled constructor' });
    for (const cls of [Database, Statement, StatementIterator, Backup]) {
        assert.throws(() => cls(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
    }
});

test('no constructor is open to user code that runs inside a native call', () => {
    const refusals = [];
    const tryConstructors = () => {
        for (const cls of [Statement, StatementIterator, Backup]) {
            try {
                new cls();
                refusals.push(`${cls.name} constructed`);
            } catch (error) {
                refusals.push(error.message);
            }
        }
    };
    const expected = ['Statements can only be constructed by the db.prepare() method', 'Disabled constructor', 'Disabled constructor'];
    const db = open();
    // A virtual-table factory runs while "prepare" constructs the statement.
    db.table(() => {
        tryConstructors();
        return ['CREATE TABLE x(value)', function* () { yield [1]; }, [], 0, false];
    }, 'hostile', true);
    assert.deepEqual(prepare(db, 'SELECT value FROM hostile').all(), [{ value: 1 }]);
    assert.deepEqual(refusals, expected);
    // A binding getter runs while "iterate" constructs the iterator.
    refusals.length = 0;
    const args = { get a() { tryConstructors(); return 1; } };
    assert.deepEqual([...prepare(db, 'SELECT :a AS a').iterate(args)], [{ a: 1 }]);
    assert.deepEqual(refusals, expected);
    db.close();
});

test('SQLite errors are built with the host\'s class from the message and the code\'s name', () => {
    const db = open();
    db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, x UNIQUE CHECK (x < 100) NOT NULL)');
    db.exec('INSERT INTO t (x) VALUES (1)');
    const rows = [
        ['SELECT * FROM missing', 'SQLITE_ERROR', 'no such table: missing'],
        ['INSERT INTO t (x) VALUES (1)', 'SQLITE_CONSTRAINT_UNIQUE', 'UNIQUE constraint failed: t.x'],
        ['INSERT INTO t (x) VALUES (500)', 'SQLITE_CONSTRAINT_CHECK', 'CHECK constraint failed: x < 100'],
        ['INSERT INTO t (x) VALUES (NULL)', 'SQLITE_CONSTRAINT_NOTNULL', 'NOT NULL constraint failed: t.x'],
        ['INSERT INTO t (id, x) VALUES (1, 2)', 'SQLITE_CONSTRAINT_PRIMARYKEY', 'UNIQUE constraint failed: t.id'],
    ];
    for (const [sql, code, message] of rows) {
        assert.throws(() => db.exec(sql), (error) => {
            assert.ok(error instanceof SqliteError);
            assert.deepEqual([error.code, error.message], [code, message]);
            return true;
        });
    }
});

test('a result code outside the table of names is UNKNOWN_SQLITE_ERROR_ and its number', () => {
    const db = open();
    db.loadExtension(extensionPath);
    const fail = prepare(db, 'SELECT quillory_fail(?, ?)');
    const rows = [
        [5, 'SQLITE_BUSY'],
        [2067, 'SQLITE_CONSTRAINT_UNIQUE'],
        [1025, 'UNKNOWN_SQLITE_ERROR_1025'], // SQLITE_ERROR_RESERVESIZE: SQLite has it, the table does not
        [1234, 'UNKNOWN_SQLITE_ERROR_1234'], // SQLite has no such code
    ];
    for (const [code, name] of rows) {
        assert.throws(() => fail.get(code, 'chosen message'),
            (error) => error instanceof SqliteError && error.code === name && error.message === 'chosen message');
    }
});

test('an error class that throws while a SQLite error is built: its own exception reaches the caller', () => {
    const host = require('./host');
    const own = new Error('from the error class');
    native.initialize(function Broken() { throw own; }, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder,
        host.iteratorResult);
    try {
        assert.throws(() => open().exec('nonsense'), (error) => error === own);
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});

test('instances are iterable through the host\'s own Symbol.iterator', () => {
    const db = open();
    const iterator = prepare(db, 'SELECT 1 AS one UNION ALL SELECT 2').iterate();
    assert.equal(iterator[Symbol.iterator](), iterator);
    assert.deepEqual([...iterator], [{ one: 1 }, { one: 2 }]);
});

test('the 32-bit integer check refuses -0, 2^31, 1.5, NaN and BigInt, and takes -2^31 and 0', () => {
    const db = open();
    const message = { name: 'TypeError', message: 'Expected sixth argument to be a 32-bit signed integer' };
    const make = (timeout) => new Database(':memory:', ':memory:', true, false, false, timeout, null, null, null, null);
    for (const bad of [-0, 2147483648, 1.5, NaN, 1n, '1', Infinity]) {
        assert.throws(() => make(bad), message, String(bad));
    }
    for (const good of [-2147483648, 0, 2147483647]) {
        make(good).close();
    }
    db.close();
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
