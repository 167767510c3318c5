'use strict';
// The StatementIterator class: rows one at a time, the end record, early return, the statement held busy
// while iterating, the limit of active iterators, and iterators that are collected before their end.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { native, SqliteError, open, prepare } = require('./host');
const { withSetter } = require('./support');

const end = { value: undefined, done: true };
const databaseBusy = { name: 'TypeError', message: 'This database connection is busy executing a query' };

function fixture() {
    const db = open();
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)');
    return db;
}

test('next gives a row record per row, then the end record for good', () => {
    const db = fixture();
    const statement = prepare(db, 'SELECT x FROM t');
    const iterator = statement.iterate();
    assert.equal(iterator.statement, statement);
    assert.deepEqual(iterator.next(), { value: { x: 1 }, done: false });
    assert.deepEqual(iterator.next(), { value: { x: 2 }, done: false });
    assert.deepEqual(iterator.next(), { value: { x: 3 }, done: false });
    const record = iterator.next();
    assert.deepEqual(record, end);
    assert.deepEqual(Object.keys(record), ['value', 'done']);
    assert.deepEqual(iterator.next(), end);
    assert.deepEqual(iterator.return(), end);
    assert.equal(statement.busy, false);
    db.close();
});

test('a statement without rows ends at once and leaves no count raised', () => {
    const db = fixture();
    const iterator = prepare(db, 'SELECT x FROM t WHERE x > 10').iterate();
    assert.deepEqual(iterator.next(), end);
    assert.equal(db.close(), undefined);
});

test('return in the middle releases the statement and the database', () => {
    const db = fixture();
    const statement = prepare(db, 'SELECT x FROM t');
    const iterator = statement.iterate();
    iterator.next();
    assert.throws(() => prepare(db, 'INSERT INTO t VALUES (4)').run(), databaseBusy);
    assert.deepEqual(iterator.return(), end);
    assert.deepEqual(iterator.next(), end);
    assert.equal(prepare(db, 'INSERT INTO t VALUES (4)').run().changes, 1);
    assert.deepEqual(statement.pluck().all(), [1, 2, 3, 4]);
    // for..of calls return when the loop stops early.
    const again = statement.iterate();
    for (const value of again) {
        if (value === 2) break;
    }
    assert.equal(statement.busy, false);
    db.close();
});

test('an iterator keeps the settings it was made with; the statement refuses changes while it is live', () => {
    const db = fixture();
    const statement = prepare(db, 'SELECT x FROM t').raw();
    const iterator = statement.iterate();
    assert.throws(() => statement.raw(false), { message: 'This statement is busy executing a query' });
    assert.throws(() => statement.iterate(), { message: 'This statement is busy executing a query' });
    assert.deepEqual(iterator.next().value, [1]);
    iterator.return();
    statement.raw(false).safeIntegers();
    const second = statement.iterate();
    assert.deepEqual(second.next().value, { x: 1n });
    second.return();
});

test('parameters: bound per iteration, refused when the statement is bound', () => {
    const db = fixture();
    const statement = prepare(db, 'SELECT x FROM t WHERE x >= ?').pluck();
    assert.deepEqual([...statement.iterate(2)], [2, 3]);
    assert.throws(() => statement.iterate(), { name: 'RangeError', message: 'Too few parameter values were provided' });
    assert.throws(() => statement.iterate(1, 2), { name: 'RangeError', message: 'Too many parameter values were provided' });
    assert.equal(statement.busy, false);
    statement.bind(3);
    assert.throws(() => statement.iterate(3), { name: 'TypeError', message: 'This statement already has bound parameters' });
    assert.deepEqual([...statement.iterate()], [3]);
    assert.deepEqual([...statement.iterate()], [3]);
    db.close();
});

test('a logger sees the statement once per iteration, at the first next', () => {
    const seen = [];
    const db = open(':memory:', { verbose: (sql) => seen.push(sql) });
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    seen.length = 0;
    const iterator = prepare(db, 'SELECT x FROM t WHERE x > ?').iterate(0);
    assert.deepEqual(seen, []);
    iterator.next();
    iterator.next();
    iterator.next();
    assert.deepEqual(seen, ['SELECT x FROM t WHERE x > 0.0']);
    const stop = new Error('stop');
    const refusing = open(':memory:', { verbose: () => { throw stop; } });
    const failing = refusing.prepare('SELECT 1', refusing, false, false).iterate();
    assert.throws(() => failing.next(), (error) => error === stop);
    assert.deepEqual(failing.next(), end);
    refusing.close();
});

test('a step error ends the iteration with the SQLite error', () => {
    const db = fixture();
    const statement = prepare(db, "SELECT CASE WHEN x < 2 THEN x ELSE abs(-9223372036854775807 - 1) END AS v FROM t");
    const iterator = statement.iterate();
    assert.deepEqual(iterator.next().value, { v: 1 });
    assert.throws(() => iterator.next(), (error) => error instanceof SqliteError && error.code === 'SQLITE_ERROR' && error.message === 'integer overflow');
    assert.deepEqual(iterator.next(), end);
    assert.equal(statement.busy, false);
    db.close();
});

test('a row factory that throws leaves the iteration live', () => {
    const host = require('./host');
    const broken = new Error('factory');
    let fail = true;
    native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend,
        (...names) => (...values) => { if (fail) throw broken; return Object.fromEntries(names.map((n, i) => [n, values[i]])); },
        host.iteratorResult);
    try {
        const db = fixture();
        const statement = prepare(db, 'SELECT x FROM t');
        const iterator = statement.iterate();
        assert.throws(() => iterator.next(), (error) => error === broken);
        assert.equal(statement.busy, true);
        fail = false;
        assert.deepEqual(iterator.next().value, { x: 2 });
        iterator.return();
        db.close();
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});

test('iterating while the database is busy is refused', () => {
    let inner = null;
    let iterator = null;
    const db = open(':memory:', { verbose: (sql) => {
        if (sql.includes('trigger')) {
            try { iterator.next(); } catch (error) { inner = error; }
        }
    } });
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1)');
    iterator = prepare(db, 'SELECT x FROM t').iterate();
    prepare(db, "SELECT 'trigger'").get();
    assert.equal(inner.message, databaseBusy.message);
    assert.deepEqual(iterator.next().value, { x: 1 });
    iterator.return();
});

test('65535 iterators of one database may be live; one more is refused', () => {
    const db = fixture();
    const iterators = [];
    for (let i = 0; i < 65535; i++) {
        iterators.push(prepare(db, 'SELECT x FROM t').iterate());
    }
    const extra = prepare(db, 'SELECT x FROM t');
    assert.throws(() => extra.iterate(), { name: 'RangeError', message: 'Too many active database iterators' });
    assert.equal(extra.busy, false);
    iterators.pop().return();
    extra.iterate().return();
    for (const iterator of iterators) iterator.return();
    db.close();
});

test('an iterator collected before its end releases its statement and the database', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const db = fixture();
    const statement = prepare(db, 'SELECT x FROM t WHERE x > ?');
    (() => {
        const iterator = statement.iterate(0);
        iterator.next();
    })();
    assert.equal(statement.busy, true);
    for (let round = 0; round < 20 && statement.busy; round++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(statement.busy, false);
    // The bindings were cleared and the statement reset: it runs again from the start.
    assert.throws(() => statement.get(), { name: 'RangeError', message: 'Too few parameter values were provided' });
    assert.deepEqual(statement.all(1), [{ x: 2 }, { x: 3 }]);
    assert.equal(prepare(db, 'INSERT INTO t VALUES (4)').run().changes, 1);
    assert.equal(db.close(), undefined);
});

test('an environment that ends with iterators, statements and backups live shuts down cleanly', async () => {
    const source = (keepAlive) => `
        const { open, prepare } = require(${JSON.stringify(path.join(__dirname, 'host.js'))});
        const { scratchDir } = require(${JSON.stringify(path.join(__dirname, 'support.js'))});
        const { parentPort } = require('node:worker_threads');
        const path = require('node:path');
        const keep = [];
        for (let i = 0; i < 3; i++) {
            const db = open();
            db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
            const statement = prepare(db, 'SELECT x FROM t');
            const iterator = statement.iterate();
            iterator.next();
            const backup = db.backup(db, 'main', path.join(scratchDir(), 'copy.db'), true);
            keep.push(statement, iterator, backup);
        }
        ${keepAlive ? "parentPort.on('message', () => {});" : ''}
        parentPort.postMessage('ready');
    `;
    // Stopped from outside while it waits, and ended by itself when it has nothing left to do.
    for (const keepAlive of [true, false, true, false]) {
        const worker = new Worker(source(keepAlive), { eval: true });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        const message = await new Promise((resolve, reject) => {
            worker.once('message', resolve);
            worker.once('error', reject);
        });
        assert.equal(message, 'ready');
        if (keepAlive) {
            await worker.terminate();
            assert.equal(await exited, 1);
        } else {
            assert.equal(await exited, 0);
        }
    }
});

test('a process that exits with iterators, statements and backups live ends cleanly', () => {
    const script = `
        const { open, prepare } = require(${JSON.stringify(path.join(__dirname, 'host.js'))});
        const { scratchDir } = require(${JSON.stringify(path.join(__dirname, 'support.js'))});
        const db = open();
        db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
        const statement = prepare(db, 'SELECT x FROM t');
        globalThis.kept = [statement, statement.iterate(), db.backup(db, 'main', require('node:path').join(scratchDir(), 'c.db'), true)];
        globalThis.kept[1].next();
    `;
    const child = require('node:child_process').spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.deepEqual([child.status, child.signal, child.stderr], [0, null, '']);
});


test('an error setter that closes the database while a failed step is thrown is refused as busy', () => {
    const db = fixture();
    const statement = prepare(db, 'INSERT INTO t VALUES (?) RETURNING x');
    db.exec('CREATE UNIQUE INDEX unique_x ON t (x)');
    const iterator = statement.iterate(1);
    let refusal = null;
    withSetter(Error.prototype, 'code', () => {
        try { db.close(); } catch (error) { refusal = error; }
    }, () => {
        assert.throws(() => iterator.next(), { code: 'SQLITE_CONSTRAINT_UNIQUE' });
    });
    assert.throws(() => { throw refusal; }, databaseBusy);
    assert.equal(db.open, true);
    assert.deepEqual(iterator.next(), end);
    assert.equal(statement.busy, false);
    assert.deepEqual([...statement.iterate(7)].map((row) => row.x), [7]);
    db.close();
});

test('an expanded row is built without running setters of Object.prototype', () => {
    const db = fixture();
    const iterator = prepare(db, 'SELECT x, x * 10 AS y FROM t').expand().iterate();
    let calls = 0;
    const rows = withSetter(Object.prototype, 't', () => {
        calls++;
        iterator.return();
        db.close();
    }, () => [iterator.next().value, iterator.next().value]);
    assert.equal(calls, 0);
    assert.deepEqual(rows, [{ t: { x: 1 }, $: { y: 10 } }, { t: { x: 2 }, $: { y: 20 } }]);
    assert.equal(db.open, true);
    iterator.return();
    db.close();
});
