'use strict';
// The Statement class: preparation, run, get, all, bind, row modes, safe integers, columns, toString,
// and the gates of each method.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, SqliteError, open, prepare } = require('./host');
const { withSetter } = require('./support');

const notOpen = { name: 'TypeError', message: 'The database connection is not open' };
const databaseBusy = { name: 'TypeError', message: 'This database connection is busy executing a query' };
const statementBusy = { name: 'TypeError', message: 'This statement is busy executing a query' };
const notReader = { name: 'TypeError', message: 'This statement does not return data. Use run() instead' };

function fixture() {
    const db = open();
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t (name) VALUES ('a'), ('b'), ('c')");
    return db;
}

test('prepare: no statement, one statement with a harmless tail, more than one statement', () => {
    const db = fixture();
    const none = { name: 'RangeError', message: 'The supplied SQL string contains no statements' };
    const many = { name: 'RangeError', message: 'The supplied SQL string contains more than one statement' };
    for (const sql of ['', '   ', ';', '-- only a comment', '/* only a comment */']) {
        assert.throws(() => prepare(db, sql), none, JSON.stringify(sql));
    }
    for (const sql of ['SELECT 1 AS v;', 'SELECT 1 AS v; \t\n;; -- trailing comment', 'SELECT 1 AS v; /* after',
        'SELECT 1 AS v; -- a\n-- b\n']) {
        assert.equal(prepare(db, sql).get().v, 1, JSON.stringify(sql));
    }
    for (const sql of ['SELECT 1; SELECT 2', 'SELECT 1; -- comment\nSELECT 2', 'SELECT 1; /* c */ x']) {
        assert.throws(() => prepare(db, sql), many, JSON.stringify(sql));
    }
    assert.throws(() => prepare(db, 'SELEC 1'), (error) => error instanceof SqliteError && error.code === 'SQLITE_ERROR'
        && error.message === 'near "SELEC": syntax error');
});

test('instance properties: frozen reader, readonly, source and database; a busy getter', () => {
    const db = fixture();
    const host = { wrapper: true };
    const select = db.prepare('SELECT * FROM t', host, false, false);
    const insert = db.prepare("INSERT INTO t (name) VALUES ('d')", db, false, false);
    assert.deepEqual([select.reader, select.readonly, select.source, select.database], [true, true, 'SELECT * FROM t', host]);
    assert.deepEqual([insert.reader, insert.readonly], [false, false]);
    assert.equal(db.prepare("INSERT INTO t (name) VALUES ('d')", db, true, false).reader, true);
    for (const key of ['reader', 'readonly', 'source', 'database']) {
        const descriptor = Object.getOwnPropertyDescriptor(select, key);
        assert.deepEqual([descriptor.enumerable, descriptor.writable, descriptor.configurable], [true, false, false], key);
    }
    assert.deepEqual(Object.keys(select), ['reader', 'readonly', 'source', 'database', 'busy']);
    assert.equal(select.busy, false);
    const iterator = select.iterate();
    assert.equal(select.busy, true);
    iterator.return();
    assert.equal(select.busy, false);
});

test('run reports changes of its own step only, and the last rowid', () => {
    const db = fixture();
    assert.deepEqual(prepare(db, "INSERT INTO t (name) VALUES ('d')").run(), { changes: 1, lastInsertRowid: 4 });
    assert.deepEqual(prepare(db, "UPDATE t SET name = 'x' WHERE id > 2").run(), { changes: 2, lastInsertRowid: 4 });
    // Nothing changed this time, although the previous statement changed rows.
    assert.deepEqual(prepare(db, "UPDATE t SET name = 'y' WHERE id > 100").run(), { changes: 0, lastInsertRowid: 4 });
    assert.deepEqual(Object.keys(prepare(db, 'SELECT 1').run()), ['changes', 'lastInsertRowid']);
    const big = prepare(db, 'INSERT INTO t (id, name) VALUES (?, ?)');
    assert.equal(big.run(2n ** 53n + 1n, 'big').lastInsertRowid, 2 ** 53);
    assert.equal(big.safeIntegers().run(2n ** 53n + 3n, 'bigger').lastInsertRowid, 2n ** 53n + 3n);
    assert.throws(() => prepare(db, 'INSERT INTO t (id) VALUES (1)').run(), { code: 'SQLITE_CONSTRAINT_PRIMARYKEY' });
});

test('get and all: first row or undefined, every row, and statements that return nothing', () => {
    const db = fixture();
    const select = prepare(db, 'SELECT * FROM t ORDER BY id');
    assert.deepEqual(select.get(), { id: 1, name: 'a' });
    assert.deepEqual(select.all(), [{ id: 1, name: 'a' }, { id: 2, name: 'b' }, { id: 3, name: 'c' }]);
    assert.equal(prepare(db, 'SELECT * FROM t WHERE id > 100').get(), undefined);
    assert.deepEqual(prepare(db, 'SELECT * FROM t WHERE id > 100').all(), []);
    const insert = prepare(db, "INSERT INTO t (name) VALUES ('z')");
    assert.throws(() => insert.get(), notReader);
    assert.throws(() => insert.all(), notReader);
    assert.throws(() => insert.iterate(), notReader);
    // A step error surfaces from get as the connection's error.
    assert.throws(() => prepare(db, 'SELECT abs(-9223372036854775807 - 1)').get(), { code: 'SQLITE_ERROR', message: 'integer overflow' });
    assert.throws(() => prepare(db, 'SELECT abs(-9223372036854775807 - 1)').all(), { code: 'SQLITE_ERROR', message: 'integer overflow' });
});

test('all hands the host its rows in calls of at most 1024 values', () => {
    const db = open();
    const host = require('./host');
    const calls = [];
    native.initialize(SqliteError, (...values) => { calls.push(['from', values.length]); return values; },
        (array, ...values) => { calls.push(['append', values.length]); array.push(...values); },
        host.rowFactoryBuilder, host.iteratorResult);
    try {
        const rows = prepare(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) SELECT i FROM n').pluck().all();
        assert.equal(rows.length, 2500);
        assert.deepEqual(rows.slice(1020, 1030), [1021, 1022, 1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030]);
        assert.deepEqual(calls, [['from', 1024], ['append', 1024], ['append', 452]]);
        calls.length = 0;
        assert.deepEqual(prepare(db, 'SELECT 1 WHERE 0').all(), []);
        assert.deepEqual(calls, [['from', 0]]);
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});

test('an exception of the host\'s functions reaches the caller of all and get', () => {
    const db = fixture();
    const host = require('./host');
    const broken = new Error('row factory');
    native.initialize(SqliteError, host.arrayFromValues, () => { throw new Error('append'); },
        () => () => { throw broken; }, host.iteratorResult);
    try {
        const select = prepare(db, 'SELECT * FROM t');
        assert.throws(() => select.get(), (error) => error === broken);
        assert.throws(() => select.all(), (error) => error === broken);
        assert.equal(select.busy, false);
        const many = prepare(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n').raw();
        assert.throws(() => many.all(), { message: 'append' });
        // The database is usable afterwards.
        assert.equal(prepare(db, 'SELECT count(*) FROM t').pluck().get(), 3);
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});

test('bind: once per statement, then no per-call parameters; toString shows the bound values', () => {
    const db = fixture();
    const select = prepare(db, 'SELECT name FROM t WHERE id = ?');
    assert.equal(select.toString(), 'SELECT name FROM t WHERE id = ?');
    assert.equal(select.bind(2), select);
    assert.equal(select.toString(), 'SELECT name FROM t WHERE id = 2.0');
    assert.throws(() => select.bind(3), { name: 'TypeError', message: 'The bind() method can only be invoked once per statement object' });
    assert.throws(() => select.get(3), { name: 'TypeError', message: 'This statement already has bound parameters' });
    assert.deepEqual(select.get(), { name: 'b' });
    assert.deepEqual(select.all(), [{ name: 'b' }]);
    assert.deepEqual([...select.iterate()], [{ name: 'b' }]);
    // A failed bind leaves the statement unbound.
    const other = prepare(db, 'SELECT name FROM t WHERE id = ?');
    assert.throws(() => other.bind(1, 2), { name: 'RangeError', message: 'Too many parameter values were provided' });
    assert.equal(other.bind(1).get().name, 'a');
    // Per-call bindings last for one call only.
    const once = prepare(db, 'SELECT ? AS v');
    assert.deepEqual(once.get(5), { v: 5 });
    assert.throws(() => once.get(), { name: 'RangeError', message: 'Too few parameter values were provided' });
});

test('pluck, expand and raw exclude one another; false turns off only the same mode', () => {
    const db = fixture();
    const select = prepare(db, 'SELECT id, name FROM t WHERE id = 1');
    assert.deepEqual(select.raw().get(), [1, 'a']);
    assert.deepEqual(select.pluck(false).get(), [1, 'a']);
    assert.equal(select.pluck().get(), 1);
    assert.deepEqual(select.expand().get(), { t: { id: 1, name: 'a' } });
    assert.deepEqual(select.raw(true).get(), [1, 'a']);
    assert.deepEqual(select.raw(false).get(), { id: 1, name: 'a' });
    for (const method of ['pluck', 'expand', 'raw', 'safeIntegers']) {
        assert.throws(() => select[method](1), { name: 'TypeError', message: 'Expected first argument to be a boolean' });
    }
    const insert = prepare(db, "INSERT INTO t (name) VALUES ('x')");
    for (const method of ['pluck', 'expand', 'raw', 'columns']) {
        assert.throws(() => insert[method](), { name: 'TypeError', message: `The ${method}() method is only for statements that return data` });
    }
});

test('safeIntegers: integers as BigInt per statement, starting from the database default', () => {
    const db = open();
    const select = prepare(db, 'SELECT 9007199254740993 AS v');
    assert.equal(select.pluck().get(), 9007199254740992);
    assert.equal(select.safeIntegers().get(), 9007199254740993n);
    assert.equal(select.safeIntegers(false).get(), 9007199254740992);
    db.defaultSafeIntegers(true);
    assert.equal(prepare(db, 'SELECT 1').pluck().get(), 1n);
    assert.equal(select.get(), 9007199254740992);
});

test('columns describes each result column; SQLite\'s none is null', () => {
    const db = open();
    db.exec('CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(20), anything)');
    const columns = prepare(db, 'SELECT p.name AS who, anything, 1 + 1 AS sum FROM people p').columns();
    assert.deepEqual(columns, [
        { name: 'who', column: 'name', table: 'people', database: 'main', type: 'VARCHAR(20)' },
        { name: 'anything', column: 'anything', table: 'people', database: 'main', type: null },
        { name: 'sum', column: null, table: null, database: null, type: null },
    ]);
    db.close();
    assert.throws(() => prepare(open(), 'SELECT 1').columns.call(columns), { message: 'Illegal invocation' });
});

test('gates: closed database, busy database, busy statement, and iterators of the same database', () => {
    const db = fixture();
    const select = prepare(db, 'SELECT * FROM t');
    const insert = prepare(db, "INSERT INTO t (name) VALUES ('x')");
    const other = prepare(db, 'SELECT count(*) AS n FROM t');
    const iterator = select.iterate();
    iterator.next();
    for (const method of ['get', 'all', 'iterate', 'bind', 'pluck', 'expand', 'raw', 'safeIntegers']) {
        assert.throws(() => select[method](), statementBusy, method);
    }
    assert.throws(() => select.run(), statementBusy);
    // Another statement may read, but not run, while an iterator is active.
    assert.deepEqual(other.get(), { n: 3 });
    assert.equal(other.all().length, 1);
    assert.throws(() => insert.run(), databaseBusy);
    db.unsafeMode(true);
    assert.equal(insert.run().changes, 1);
    db.unsafeMode(false);
    iterator.return();
    assert.equal(insert.run().changes, 1);
    // A statement that is stepping refuses re-entry through a logger call.
    let inner = null;
    const logged = open(':memory:', { verbose: () => { try { statementOfLogged.get(); } catch (error) { inner = error; } } });
    const statementOfLogged = prepare(logged, 'SELECT 1');
    statementOfLogged.get();
    assert.equal(inner.message, databaseBusy.message);
    db.close();
    for (const method of ['run', 'get', 'all', 'iterate', 'bind', 'columns']) {
        assert.throws(() => other[method](), notOpen, method);
    }
    // The settings do not check that the database is open.
    assert.equal(other.pluck(), other);
    assert.equal(other.safeIntegers(), other);
    assert.equal(other.toString(), 'SELECT count(*) AS n FROM t');
});

test('a logger that throws ends run, get and all with its exception', () => {
    const stop = new Error('logger');
    const db = open(':memory:', { verbose: (sql) => { if (sql.includes('stop')) throw stop; } });
    db.exec('CREATE TABLE t (x)');
    for (const method of ['run', 'get', 'all']) {
        const statement = db.prepare("SELECT 'stop'", db, false, false);
        assert.throws(() => statement[method](), (error) => error === stop, method);
    }
    assert.equal(prepare(db, 'SELECT 1 AS one').get().one, 1);
});


test('an error setter that closes the database while a failed step is thrown is refused as busy', () => {
    for (const method of ['run', 'get', 'all']) {
        const db = fixture();
        const insert = prepare(db, 'INSERT INTO t (id, name) VALUES (?, ?) RETURNING id');
        let refusal = null;
        withSetter(Error.prototype, 'code', () => {
            try { db.close(); } catch (error) { refusal = error; }
        }, () => {
            assert.throws(() => insert[method](1, 'again'), { code: 'SQLITE_CONSTRAINT_PRIMARYKEY' }, method);
        });
        assert.throws(() => { throw refusal; }, databaseBusy, method);
        assert.equal(db.open, true, method);
        // The statement's bindings were cleared and it runs again.
        assert.throws(() => insert.run(), { name: 'RangeError', message: 'Too few parameter values were provided' });
        assert.deepEqual(insert.get(9, 'nine'), { id: 9 });
        db.close();
    }
});

test('columns builds its objects without running setters of Object.prototype', () => {
    const db = fixture();
    const select = prepare(db, 'SELECT id, name FROM t');
    let calls = 0;
    const columns = withSetter(Object.prototype, 'name', () => {
        calls++;
        db.close();
    }, () => select.columns());
    assert.equal(calls, 0);
    assert.deepEqual(columns.map((column) => [column.name, column.column, column.table, column.type]),
        [['id', 'id', 't', 'INTEGER'], ['name', 'name', 't', 'TEXT']]);
    assert.equal(db.open, true);
    db.close();
});
