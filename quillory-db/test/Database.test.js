'use strict';
// The Database class: constructor arguments, opening, connection settings, exec, serialize, modes,
// extensions and closing, with their gates.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, SqliteError, open, prepare } = require('./host');
const { extensionPath, scratchDir } = require('./support');

const { Database } = native;
const notOpen = { name: 'TypeError', message: 'The database connection is not open' };
const busy = { name: 'TypeError', message: 'This database connection is busy executing a query' };

function construct(...args) {
    return new Database(...args);
}

test('constructor arguments are checked in order, each with its own message', () => {
    const good = [':memory:', ':memory:', true, false, false, 0, null, null, null, null];
    const rows = [
        [0, 1, 'Expected first argument to be a string'],
        [1, null, 'Expected second argument to be a string'],
        [2, 'yes', 'Expected third argument to be a boolean'],
        [3, 0, 'Expected fourth argument to be a boolean'],
        [4, undefined, 'Expected fifth argument to be a boolean'],
        [5, 1.5, 'Expected sixth argument to be a 32-bit signed integer'],
        [5, 2147483648, 'Expected sixth argument to be a 32-bit signed integer'],
    ];
    for (const [index, value, message] of rows) {
        const args = [...good];
        args[index] = value;
        assert.throws(() => construct(...args), { name: 'TypeError', message }, message);
    }
    const ordinals = ['seventh', 'eighth', 'ninth', 'tenth'];
    for (let count = 6; count < 10; count++) {
        const article = ordinals[count - 6] === 'eighth' ? 'a eighth' : `a ${ordinals[count - 6]}`;
        assert.throws(() => construct(...good.slice(0, count)), { name: 'TypeError', message: `Expected ${article} argument` });
    }
    // The first failure wins, and nothing is opened.
    assert.throws(() => construct(1, 2, 3), { message: 'Expected first argument to be a string' });
    construct(...good).close();
});

test('descriptor arguments must be non-negative 32-bit integers; a non-number ninth opens by name', () => {
    const base = [':memory:', ':memory:', true, false, false, 0, null, null];
    const message = { name: 'TypeError', message: 'Expected file descriptors to be non-negative 32-bit integers' };
    for (const [fd, journalFd] of [[-1, 3], [3, -1], [2147483648, 3], [3, 2147483648], [3, 'x'], [1.5, 3]]) {
        assert.throws(() => construct(...base, fd, journalFd), message, `${fd}, ${journalFd}`);
    }
    for (const ninth of ['3', null, undefined, {}]) {
        const db = construct(...base, ninth, -1);
        assert.equal(db.open, true);
        db.close();
    }
});

test('opening by name: created, must exist, read-only, and not a database', () => {
    const dir = scratchDir();
    const file = path.join(dir, 'made.db');
    assert.throws(() => open(file, { fileMustExist: true }), { code: 'SQLITE_CANTOPEN', message: 'unable to open database file' });
    assert.throws(() => open(file, { readonly: true }), { code: 'SQLITE_CANTOPEN' });
    assert.equal(fs.existsSync(file), false);
    const db = open(file);
    db.exec('CREATE TABLE t (x)');
    db.close();
    assert.equal(fs.existsSync(file), true);
    const reader = open(file, { readonly: true });
    assert.throws(() => reader.exec('INSERT INTO t VALUES (1)'),
        { code: 'SQLITE_READONLY', message: 'attempt to write a readonly database' });
    reader.close();
    const text = path.join(dir, 'text.db');
    fs.writeFileSync(text, 'this is not a database, only some text that is long enough to have a header');
    const notADatabase = open(text);
    assert.throws(() => notADatabase.exec('SELECT * FROM sqlite_schema'), { code: 'SQLITE_NOTADB', message: 'file is not a database' });
});

test('instance properties: frozen memory, readonly and name; open and inTransaction getters', () => {
    const db = open(':memory:');
    for (const key of ['memory', 'readonly', 'name']) {
        const descriptor = Object.getOwnPropertyDescriptor(db, key);
        assert.deepEqual([descriptor.enumerable, descriptor.writable, descriptor.configurable], [true, false, false], key);
    }
    assert.deepEqual([db.memory, db.readonly, db.name], [true, false, ':memory:']);
    for (const key of ['open', 'inTransaction']) {
        const descriptor = Object.getOwnPropertyDescriptor(db, key);
        assert.deepEqual([typeof descriptor.get, descriptor.set, descriptor.enumerable, descriptor.configurable],
            ['function', undefined, true, false], key);
    }
    assert.equal(db.inTransaction, false);
    db.exec('BEGIN');
    assert.equal(db.inTransaction, true);
    db.exec('COMMIT');
    assert.equal(db.inTransaction, false);
    db.exec('BEGIN');
    db.close();
    assert.deepEqual([db.open, db.inTransaction], [false, false]);
});

test('connection settings: foreign keys and defensive mode on, long limits, extended codes', () => {
    const db = open();
    assert.equal(prepare(db, 'PRAGMA foreign_keys').pluck().get(), 1);
    assert.equal(prepare(db, 'PRAGMA recursive_triggers').pluck().get(), 1);
    db.exec('CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p REFERENCES parent (id))');
    assert.throws(() => db.exec('INSERT INTO child VALUES (7)'), { code: 'SQLITE_CONSTRAINT_FOREIGNKEY' });
    // Defensive: the schema cannot be written even with writable_schema.
    db.exec('PRAGMA writable_schema = ON');
    assert.throws(() => db.exec("UPDATE sqlite_schema SET sql = sql WHERE name = 'parent'"),
        { code: 'SQLITE_ERROR', message: 'table sqlite_master may not be modified' });
    db.unsafeMode();
    db.exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = sql WHERE name = 'parent'");
    db.unsafeMode(false);
    assert.throws(() => db.exec("UPDATE sqlite_schema SET sql = sql WHERE name = 'parent'"), { code: 'SQLITE_ERROR' });
    // The length limit is 2^29 - 24 bytes.
    assert.equal(prepare(db, 'SELECT length(zeroblob(536870888))').pluck().get(), 536870888);
    assert.throws(() => prepare(db, 'SELECT zeroblob(536870889)').get(), { code: 'SQLITE_TOOBIG', message: 'string or blob too big' });
});

test('the busy timeout waits for a lock; zero fails at once; a negative one is passed on', () => {
    const file = path.join(scratchDir(), 'locked.db');
    const writer = open(file);
    writer.exec('CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
    const rows = [[0, 0, 150], [-5, 0, 150], [300, 250, 2000]];
    for (const [timeout, atLeast, below] of rows) {
        const other = open(file, { timeout });
        const started = process.hrtime.bigint();
        assert.throws(() => other.exec('INSERT INTO t VALUES (2)'), { code: 'SQLITE_BUSY', message: 'database is locked' });
        const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
        assert.ok(elapsed >= atLeast && elapsed < below, `timeout ${timeout}: ${elapsed} ms`);
        other.close();
    }
    // A timeout set by the pragma waits as one set by the option.
    const other = open(file, { timeout: 0 });
    prepare(other, 'PRAGMA busy_timeout = 300').get();
    const started = process.hrtime.bigint();
    assert.throws(() => other.exec('INSERT INTO t VALUES (2)'), { code: 'SQLITE_BUSY' });
    const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
    assert.ok(elapsed >= 250 && elapsed < 2000, `pragma timeout 300: ${elapsed} ms`);
    other.close();
    writer.exec('COMMIT');
    // Reading the timeout through pragma_busy_timeout leaves it in force: for a write after a read of it
    // that failed, and for a write that reads it, each waiting to commit while another connection reads.
    const reader = open(file);
    reader.exec('BEGIN; SELECT count(*) FROM t');
    const cases = [
        ['after a failed read', "SELECT json(timeout || '{') FROM pragma_busy_timeout", 'INSERT INTO t VALUES (2)'],
        ['reading it', null, 'INSERT INTO t SELECT timeout FROM pragma_busy_timeout'],
    ];
    for (const [label, failing, waiting] of cases) {
        const db = open(file, { timeout: 300 });
        const write = prepare(db, waiting);
        if (failing !== null) assert.throws(() => prepare(db, failing).get(), { code: 'SQLITE_ERROR' }, label);
        const begun = process.hrtime.bigint();
        assert.throws(() => write.run(), { code: 'SQLITE_BUSY' }, label);
        const waited = Number(process.hrtime.bigint() - begun) / 1e6;
        assert.ok(waited >= 250 && waited < 2000, `${label}: ${waited} ms`);
        assert.deepEqual([prepare(db, 'PRAGMA busy_timeout').pluck().get(),
            prepare(db, 'SELECT * FROM pragma_busy_timeout').pluck().get()], [300, 300], label);
        db.close();
    }
    reader.exec('COMMIT');
});

test('the busy timeout reads back through the pragma, as set by the option or by the pragma', () => {
    const read = (db) => [prepare(db, 'PRAGMA busy_timeout').pluck().get(),
        prepare(db, 'SELECT * FROM pragma_busy_timeout').pluck().get()];
    for (const [timeout, reported] of [[5000, 5000], [0, 0], [-5, 0], [2147483647, 2147483647]]) {
        const db = open(':memory:', { timeout });
        assert.deepEqual(read(db), [reported, reported], `timeout ${timeout}`);
        assert.equal(prepare(db, 'PRAGMA busy_timeout = 250').pluck().get(), 250);
        assert.deepEqual(read(db), [250, 250]);
        db.exec('PRAGMA main.busy_timeout = -1');
        assert.deepEqual(read(db), [0, 0]);
        // A text that sets the timeout and then fails to prepare sets nothing.
        assert.throws(() => prepare(db, 'PRAGMA busy_timeout = 70 x'), { code: 'SQLITE_ERROR' });
        assert.deepEqual(read(db), [0, 0]);
        db.exec('PRAGMA busy_timeout = 40');
        assert.deepEqual(read(db), [40, 40]);
        assert.throws(() => db.exec('PRAGMA busy_timeout = 70 x'), { code: 'SQLITE_ERROR' });
        assert.deepEqual(read(db), [40, 40]);
        db.close();
    }
});

test('a serialized image opens as a database; read-only refuses writes', () => {
    const source = open();
    source.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('kept')");
    const image = source.serialize('main');
    assert.ok(Buffer.isBuffer(image));
    assert.equal(image.length, 2 * 4096);
    const copy = open(':memory:', { buffer: image });
    assert.deepEqual(prepare(copy, 'SELECT x FROM t').pluck().all(), ['kept']);
    copy.exec("INSERT INTO t VALUES ('grown')");
    assert.equal(prepare(copy, 'SELECT count(*) FROM t').pluck().get(), 2);
    // The image was copied: the Buffer is untouched by the copy's writes.
    assert.deepEqual(source.serialize('main'), image);
    const frozen = open(':memory:', { buffer: image, readonly: true });
    assert.throws(() => frozen.exec("INSERT INTO t VALUES ('no')"), { code: 'SQLITE_READONLY' });
    // An empty Buffer is an empty database.
    const empty = open(':memory:', { buffer: Buffer.alloc(0) });
    assert.equal(prepare(empty, 'SELECT count(*) FROM sqlite_schema').pluck().get(), 0);
});

test('serialize: attached names, an empty database, and a name that does not exist', () => {
    const db = open();
    // SQLite 3.52 writes the first page of an empty database before it serializes one it can write to.
    assert.equal(db.serialize('main').length, 4096);
    // One it cannot write to stays empty: SQLite hands back no image and a size of 0.
    const emptyFile = path.join(scratchDir(), 'empty.db');
    fs.writeFileSync(emptyFile, '');
    assert.deepEqual(open(emptyFile, { readonly: true }).serialize('main'), Buffer.alloc(0));
    db.exec("ATTACH ':memory:' AS other; CREATE TABLE other.t (x); INSERT INTO other.t VALUES (42)");
    const image = db.serialize('other');
    assert.deepEqual(prepare(open(':memory:', { buffer: image }), 'SELECT x FROM t').pluck().all(), [42]);
    assert.throws(() => db.serialize('nowhere'), (error) =>
        error.constructor === Error && error.message === 'Out of memory' && !('code' in error));
    assert.throws(() => db.serialize(1), { name: 'TypeError', message: 'Expected first argument to be a string' });
    const file = path.join(scratchDir(), 'file.db');
    const onDisk = open(file);
    onDisk.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1)');
    assert.deepEqual(prepare(open(':memory:', { buffer: onDisk.serialize('main') }), 'SELECT x FROM t').pluck().all(), [1]);
});

test('exec: empty texts, comments, several statements, and the first failure', () => {
    const db = open();
    for (const sql of ['', '  ;; ; \n\t', 'SELECT 1; -- the end', 'SELECT 1; /* the end */', 'SELECT 1; SELECT 2']) {
        assert.equal(db.exec(sql), undefined, JSON.stringify(sql));
    }
    db.exec('CREATE TABLE t (x)');
    assert.throws(() => db.exec('INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); INSERT INTO t VALUES (3)'),
        { code: 'SQLITE_ERROR', message: 'no such table: nowhere' });
    assert.deepEqual(prepare(db, 'SELECT x FROM t').pluck().all(), [1]);
    assert.throws(() => db.exec(), { name: 'TypeError', message: 'Expected first argument to be a string' });
});

test('a logger sees each statement, with bound values expanded, and may stop the call', () => {
    const seen = [];
    const db = open(':memory:', { verbose: (sql) => seen.push(sql) });
    db.exec('CREATE TABLE t (x, y);  INSERT INTO t VALUES (1, 2)');
    prepare(db, 'INSERT INTO t VALUES (?, ?)').run(3, 'four');
    prepare(db, 'SELECT * FROM t WHERE x = ?').get(3);
    // Numbers bind as doubles, so they expand with a decimal point.
    assert.deepEqual(seen, ['CREATE TABLE t (x, y);', 'INSERT INTO t VALUES (1, 2)',
        "INSERT INTO t VALUES (3.0, 'four')", 'SELECT * FROM t WHERE x = 3.0']);
    const stop = new Error('stop');
    const refusing = open(':memory:', { verbose: () => { throw stop; } });
    assert.throws(() => refusing.exec('CREATE TABLE t (x)'), (error) => error === stop);
    // A logger that calls back into the same connection is refused: the connection is busy.
    let inner;
    const reentrant = open(':memory:', { verbose: () => { try { reentrant.exec('SELECT 1'); } catch (error) { inner = error; } } });
    reentrant.exec('SELECT 2');
    assert.equal(inner.message, busy.message);
});

test('close: idempotent, refused while busy or iterating, and the end of every method', () => {
    const db = open();
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    const statement = prepare(db, 'SELECT x FROM t');
    const iterator = statement.iterate();
    iterator.next();
    assert.throws(() => db.close(), busy);
    iterator.return();
    assert.equal(db.close(), undefined);
    assert.equal(db.close(), undefined);
    assert.throws(() => db.exec('SELECT 1'), notOpen);
    assert.throws(() => db.serialize('main'), notOpen);
    assert.throws(() => db.loadExtension(extensionPath), notOpen);
    assert.throws(() => prepare(db, 'SELECT 1'), notOpen);
    assert.throws(() => statement.get(), notOpen);
    assert.throws(() => db.unsafeMode('not a boolean'), notOpen);
    assert.equal(db.defaultSafeIntegers(), undefined);
});

test('with an iterator active: which methods refuse, also in unsafe mode', () => {
    const db = open();
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    const iterator = prepare(db, 'SELECT x FROM t').iterate();
    iterator.next();
    for (const unsafe of [false, true]) {
        db.unsafeMode(unsafe);
        assert.throws(() => db.serialize('main'), busy);
        assert.throws(() => db.function(() => 1, 'f', 0, 0, false, false), busy);
        assert.throws(() => db.aggregate(0, () => 1, null, null, 'a', 1, 0, false, false), busy);
        assert.throws(() => db.table(() => [], 'v', true), busy);
        assert.throws(() => db.loadExtension(extensionPath), busy);
        assert.throws(() => db.close(), busy);
        // An always-reader statement is refused only outside unsafe mode.
        if (unsafe) {
            db.prepare('SELECT 1', db, true, false);
        } else {
            assert.throws(() => db.prepare('SELECT 1', db, true, false), busy);
        }
    }
    db.unsafeMode(false);
    assert.throws(() => db.exec('SELECT 1'), busy);
    db.unsafeMode(true);
    assert.equal(db.exec('INSERT INTO t VALUES (3)'), undefined);
    iterator.return();
    db.unsafeMode(false);
    db.exec('SELECT 1');
});

test('defaultSafeIntegers and unsafeMode take an optional boolean', () => {
    const db = open();
    const before = prepare(db, 'SELECT 1');
    assert.equal(db.defaultSafeIntegers(), undefined);
    const after = prepare(db, 'SELECT 1');
    assert.deepEqual([before.pluck().get(), after.pluck().get()], [1, 1n]);
    db.defaultSafeIntegers(false);
    assert.equal(prepare(db, 'SELECT 1').pluck().get(), 1);
    for (const method of ['defaultSafeIntegers', 'unsafeMode']) {
        assert.throws(() => db[method](1), { name: 'TypeError', message: 'Expected first argument to be a boolean' });
        assert.throws(() => db[method](undefined), { name: 'TypeError', message: 'Expected first argument to be a boolean' });
    }
});

test('loadExtension: default and named entry points, and failures as SQLite errors', () => {
    const db = open();
    assert.throws(() => prepare(db, 'SELECT quillory_fail(1)'), { code: 'SQLITE_ERROR', message: 'no such function: quillory_fail' });
    assert.equal(db.loadExtension(extensionPath), undefined);
    prepare(db, 'SELECT quillory_fail(1)');
    const other = open();
    other.loadExtension(extensionPath, 'quillory_test_init');
    prepare(other, 'SELECT quillory_fail(1)');
    assert.throws(() => other.loadExtension(extensionPath, 'no_such_entry_point'), (error) =>
        error instanceof SqliteError && error.code === 'SQLITE_ERROR' && /no_such_entry_point/.test(error.message));
    assert.throws(() => other.loadExtension('/nonexistent/extension.so'), (error) =>
        error instanceof SqliteError && error.code === 'SQLITE_ERROR' && /nonexistent/.test(error.message));
    assert.throws(() => other.loadExtension(), { name: 'TypeError', message: 'Expected first argument to be a string' });
    assert.throws(() => other.loadExtension(extensionPath, undefined), { name: 'TypeError', message: 'Expected second argument to be a string' });
});

test('prepare and backup check their arguments before anything else', () => {
    const db = open();
    const prepareRows = [
        [[1, db, false, false], 'Expected first argument to be a string'],
        [['SELECT 1', 'db', false, false], 'Expected second argument to be an object'],
        [['SELECT 1', db, 0, false], 'Expected third argument to be a boolean'],
        [['SELECT 1', db, false], 'Expected fourth argument to be a boolean'],
    ];
    for (const [args, message] of prepareRows) {
        assert.throws(() => db.prepare(...args), { name: 'TypeError', message });
    }
    const backupRows = [
        [[null, 'main', 'x.db', false], 'Expected first argument to be an object'],
        [[db, 1, 'x.db', false], 'Expected second argument to be a string'],
        [[db, 'main', undefined, false], 'Expected third argument to be a string'],
        [[db, 'main', 'x.db', 'no'], 'Expected fourth argument to be a boolean'],
    ];
    for (const [args, message] of backupRows) {
        assert.throws(() => db.backup(...args), { name: 'TypeError', message });
    }
});

test('a database collected while open closes its connection', async () => {
    const v8 = require('node:v8');
    v8.setFlagsFromString('--expose-gc');
    const gc = require('node:vm').runInNewContext('gc');
    const file = path.join(scratchDir(), 'collected.db');
    const other = open(file, { timeout: 0 });
    other.exec('CREATE TABLE t (x)');
    (() => {
        const db = open(file);
        db.exec('BEGIN IMMEDIATE; INSERT INTO t VALUES (1)');
    })();
    assert.throws(() => other.exec('INSERT INTO t VALUES (2)'), { code: 'SQLITE_BUSY' });
    for (let round = 0; round < 20; round++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
        try {
            other.exec('INSERT INTO t VALUES (2)');
            break;
        } catch (error) {
            assert.equal(error.code, 'SQLITE_BUSY');
        }
    }
    // The uncommitted row went with the connection; the lock is gone.
    assert.deepEqual(prepare(other, 'SELECT x FROM t').pluck().all(), [2]);
});
