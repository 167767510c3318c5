'use strict';
// User-defined scalar functions: registration arguments and gates, argument counts, flags, safe integers,
// returned values SQLite cannot take, and exceptions that reach the caller unchanged.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

const busy = { name: 'TypeError', message: 'This database connection is busy executing a query' };

function value(db, sql, ...params) {
    return prepare(db, sql).pluck().get(...params);
}

test('function: arguments are checked in order, then the gates', () => {
    const db = open();
    const good = [() => 1, 'f', 0, 0, false, false];
    const rows = [
        [0, 'not a function', 'Expected first argument to be a function'],
        [1, 1, 'Expected second argument to be a string'],
        [2, 1.5, 'Expected third argument to be a 32-bit signed integer'],
        [3, 2147483648, 'Expected fourth argument to be a 32-bit signed integer'],
        [4, 1, 'Expected fifth argument to be a boolean'],
        [5, undefined, 'Expected sixth argument to be a boolean'],
    ];
    for (const [index, bad, message] of rows) {
        const args = [...good];
        args[index] = bad;
        assert.throws(() => db.function(...args), { name: 'TypeError', message }, message);
    }
    assert.equal(db.function(...good), undefined);
    db.close();
    assert.throws(() => db.function(...good), { name: 'TypeError', message: 'The database connection is not open' });
    assert.throws(() => db.function(1), { message: 'Expected first argument to be a function' });
});

test('fixed and varying argument counts; registering again replaces', () => {
    const db = open();
    db.function((a, b) => a * b, 'mul', 2, 0, false, false);
    db.function((...args) => args.length, 'count_args', -1, 0, false, false);
    assert.equal(value(db, 'SELECT mul(6, 7)'), 42);
    assert.throws(() => value(db, 'SELECT mul(1)'), { code: 'SQLITE_ERROR', message: 'wrong number of arguments to function mul()' });
    assert.deepEqual([0, 1, 6].map((n) => value(db, `SELECT count_args(${Array(n).fill('1').join(', ')})`)), [0, 1, 6]);
    // Every SQLite value type arrives as its JavaScript counterpart, and comes back unchanged.
    db.function((...args) => JSON.stringify(args.map((arg) => (Buffer.isBuffer(arg) ? [...arg] : arg))), 'show', -1, 0, false, false);
    assert.equal(value(db, "SELECT show(NULL, 1, 2.5, 'text', x'0102')"), '[null,1,2.5,"text",[1,2]]');
    db.function((x) => x, 'identity', 1, 0, false, false);
    const back = prepare(db, "SELECT identity(NULL) a, identity(2.5) b, identity('é') c, identity(x'00ff') d").get();
    assert.deepEqual(back, { a: null, b: 2.5, c: 'é', d: Buffer.from([0, 255]) });
    db.function(() => 'second', 'mul', 2, 0, false, false);
    assert.equal(value(db, 'SELECT mul(6, 7)'), 'second');
    // SQLite's own argument checks fail without a connection error: its text is what arrives.
    assert.throws(() => db.function(() => 1, 'many', 1001, 0, false, false), { code: 'SQLITE_MISUSE', message: 'bad parameter or other API misuse' });
});

test('deterministic and direct-only flags reach SQLite', () => {
    const db = open();
    db.exec('CREATE TABLE t (x)');
    db.function((x) => x, 'plain', 1, 0, false, false);
    db.function((x) => x, 'det', 1, 0, true, false);
    db.function((x) => x, 'direct', 1, 0, false, true);
    assert.throws(() => db.exec('CREATE INDEX i1 ON t (plain(x))'), { message: 'non-deterministic functions prohibited in index expressions' });
    db.exec('CREATE INDEX i2 ON t (det(x))');
    db.exec('CREATE VIEW v AS SELECT direct(1) AS d');
    assert.throws(() => prepare(db, 'SELECT d FROM v'), { message: 'unsafe use of direct()' });
    assert.equal(value(db, 'SELECT direct(3)'), 3);
});

test('safe integers: off, on, and the default as it was at registration', () => {
    const db = open();
    const seen = {};
    for (const [name, choice] of [['off_', 0], ['on_', 1], ['negative', -1]]) {
        db.function((x) => { seen[name] = typeof x; return x; }, name, 1, choice, false, false);
    }
    db.defaultSafeIntegers(true);
    db.function((x) => { seen.followed = typeof x; }, 'followed', 1, 2, false, false);
    db.defaultSafeIntegers(false);
    db.function((x) => { seen.before = typeof x; }, 'before', 1, 2, false, false);
    db.defaultSafeIntegers(true); // a later change does not reach functions registered before it
    for (const name of ['off_', 'on_', 'negative', 'followed', 'before']) {
        value(db, `SELECT ${name}(9007199254740993)`);
    }
    assert.deepEqual(seen, { off_: 'number', on_: 'bigint', negative: 'bigint', followed: 'bigint', before: 'number' });
    db.defaultSafeIntegers(true);
    assert.equal(value(db, 'SELECT on_(9007199254740993)'), 9007199254740993n);
});

test('returned values SQLite cannot take fail the statement with the function\'s own wording', () => {
    const db = open();
    const rows = [
        [true, 'TypeError', 'User-defined function bad() returned an invalid value'],
        [{}, 'TypeError', 'User-defined function bad() returned an invalid value'],
        [Symbol('s'), 'TypeError', 'User-defined function bad() returned an invalid value'],
        [2n ** 63n, 'RangeError', 'User-defined function bad() returned a bigint that was too big'],
    ];
    for (const [returned, name, message] of rows) {
        db.function(() => returned, 'bad', 0, 0, false, false);
        assert.throws(() => value(db, 'SELECT bad()'), { name, message }, String(returned));
    }
    db.function(() => 2n ** 63n - 1n, 'big', 0, 1, false, false);
    assert.equal(prepare(db, 'SELECT big()').safeIntegers().pluck().get(), 2n ** 63n - 1n);
    db.function(() => undefined, 'nothing_', 0, 0, false, false);
    assert.equal(value(db, 'SELECT nothing_()'), null);
});

test('an exception thrown by the function reaches the caller unchanged, in every statement method', () => {
    const db = open();
    const thrown = new Error('from the host');
    db.function(() => { throw thrown; }, 'boom', 0, 0, false, false);
    db.function(() => { throw 'a plain string'; }, 'boom_text', 0, 0, false, false);
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    const calls = [
        () => value(db, 'SELECT boom()'),
        () => prepare(db, 'SELECT boom() FROM t').all(),
        () => prepare(db, 'INSERT INTO t VALUES (boom())').run(),
        () => db.exec('SELECT 1; SELECT boom()'),
        () => prepare(db, 'SELECT boom() FROM t').iterate().next(),
    ];
    for (const call of calls) {
        assert.throws(call, (error) => error === thrown);
    }
    assert.throws(() => value(db, 'SELECT boom_text()'), (error) => error === 'a plain string');
    // Nothing is left pending: the connection works as before.
    assert.equal(value(db, 'SELECT count(*) FROM t'), 2);
});

test('a function that calls back into its own database is refused as busy', () => {
    const db = open();
    db.function(() => value(db, 'SELECT 1'), 'reenter', 0, 0, false, false);
    db.function(() => db.close(), 'closer', 0, 0, false, false);
    db.function(() => db.function(() => 1, 'x', 0, 0, false, false), 'registrar', 0, 0, false, false);
    for (const name of ['reenter', 'closer', 'registrar']) {
        assert.throws(() => value(db, `SELECT ${name}()`), busy, name);
    }
    assert.equal(db.open, true);
    // Another database is free to use.
    const other = open();
    db.function(() => value(other, 'SELECT 41') + 1, 'elsewhere', 0, 0, false, false);
    assert.equal(value(db, 'SELECT elsewhere()'), 42);
});
