'use strict';
// Parameter binding: anonymous and named parameters, arrays and plain objects, every value type, and
// every binding error.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

const tooMany = { name: 'RangeError', message: 'Too many parameter values were provided' };
const tooFew = { name: 'RangeError', message: 'Too few parameter values were provided' };
const cannotBind = { name: 'TypeError', message: 'SQLite3 can only bind numbers, strings, bigints, buffers, and null' };
const tooBig = { name: 'RangeError', message: 'The bound string, buffer, or bigint is too big' };

function rowOf(sql, ...args) {
    return prepare(open(), sql).raw().get(...args);
}

test('anonymous parameters take plain values and array elements in order', () => {
    assert.deepEqual(rowOf('SELECT ?, ?, ?, ?', 1, [2, 3], 4), [1, 2, 3, 4]);
    assert.deepEqual(rowOf('SELECT ?, ?', [], [1], [], 2), [1, 2]);
    assert.throws(() => rowOf('SELECT ?, ?', 1, 2, 3), tooMany);
    assert.throws(() => rowOf('SELECT ?, ?', [1, 2, 3]), tooMany);
    assert.throws(() => rowOf('SELECT ?, ?', 1), tooFew);
    assert.throws(() => rowOf('SELECT 1', 1), tooMany);
});

test('named parameters come from one plain object, keyed without their first character', () => {
    assert.deepEqual(rowOf('SELECT :a, @b, $c', { a: 1, b: 2, c: 3 }), [1, 2, 3]);
    assert.deepEqual(rowOf('SELECT :a, $a, @a', { a: 'same' }), ['same', 'same', 'same']);
    // A question mark with a number is named by its digits.
    assert.deepEqual(rowOf('SELECT ?2, ?1', { 1: 'one', 2: 'two' }), ['two', 'one']);
    assert.deepEqual(rowOf('SELECT :a', Object.assign(Object.create(null), { a: 'null prototype' })), ['null prototype']);
    // Extra properties are ignored; inherited ones do not count.
    assert.deepEqual(rowOf('SELECT :a', { a: 1, extra: 2 }), [1]);
    assert.throws(() => rowOf('SELECT :a, :b', { a: 1 }), { name: 'RangeError', message: 'Missing named parameter "b"' });
    assert.throws(() => rowOf('SELECT :a', Object.create({ a: 1 })), { name: 'TypeError', message: 'Named parameters can only be passed within plain objects' });
    assert.throws(() => rowOf('SELECT :a'), { name: 'TypeError', message: 'Missing named parameters' });
    assert.throws(() => rowOf('SELECT :a', { a: 1 }, { a: 2 }), { name: 'TypeError', message: 'You cannot specify named parameters in two different objects' });
});

test('named and anonymous parameters mix in one call, in any order', () => {
    assert.deepEqual(rowOf('SELECT ?, :x, ?', 1, { x: 'x' }, 2), [1, 'x', 2]);
    assert.deepEqual(rowOf('SELECT ?, :x, ?', { x: 'x' }, [1, 2]), [1, 'x', 2]);
    assert.deepEqual(rowOf('SELECT :x, ?, ?', [1], 2, { x: 'x' }), ['x', 1, 2]);
    assert.throws(() => rowOf('SELECT ?, :x', { x: 1 }), tooFew);
});

test('other objects: refused as named parameters when the statement has them, else as values', () => {
    class Thing {}
    for (const value of [new Date(), new Thing(), new Map(), /x/]) {
        assert.throws(() => rowOf('SELECT :a', value), { name: 'TypeError', message: 'Named parameters can only be passed within plain objects' });
        assert.throws(() => rowOf('SELECT ?', value), cannotBind);
    }
});

test('values: numbers, BigInts, strings, Buffers, null and undefined; nothing else', () => {
    const db = open();
    const typed = prepare(db, 'SELECT ? AS v, typeof(?) AS t').safeIntegers();
    const rows = [
        [1.5, 1.5, 'real'],
        [3, 3, 'real'],
        [-0, -0, 'real'],
        [12n, 12n, 'integer'],
        [-(2n ** 63n), -(2n ** 63n), 'integer'],
        ['text é ✓ 😀', 'text é ✓ 😀', 'text'],
        ['', '', 'text'],
        [Buffer.from([1, 2, 3]), Buffer.from([1, 2, 3]), 'blob'],
        [Buffer.alloc(0), Buffer.alloc(0), 'blob'],
        [new Uint8Array([9]), Buffer.from([9]), 'blob'],
        [null, null, 'null'],
        [undefined, null, 'null'],
    ];
    for (const [value, expected, type] of rows) {
        assert.deepEqual(typed.get(value, value), { v: expected, t: type }, String(value));
    }
    const long = 'x'.repeat(600) + '😀'.repeat(300);
    assert.equal(typed.get(long, long).v, long);
    const edge = 'y'.repeat(506) + '😀';
    assert.equal(typed.get(edge, edge).v, edge);
    for (const value of [true, false, Symbol('s'), () => 1]) {
        assert.throws(() => typed.get(value, 1), cannotBind, String(value));
    }
    assert.throws(() => typed.get(2n ** 63n, 1), tooBig);
    assert.throws(() => typed.get(-(2n ** 63n) - 1n, 1), tooBig);
    assert.throws(() => typed.get(2n ** 64n, 1), tooBig);
});

test('every text of a call reaches SQLite whole, however many share the call, and the next call\'s replace them', () => {
    const db = open();
    db.exec('CREATE TABLE t (a, b, c, d, e)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?, ?, ?, ?, ?)');
    const select = prepare(db, 'SELECT ?, ?, ?, ?, ?').raw();
    const pick = prepare(db, 'SELECT a, b, c, d, e FROM t WHERE a = ? OR b = ?').raw();
    // Five texts whose lengths together cross what one call can keep in place at several points, with
    // characters of two, three and four bytes at the edges.
    const calls = [
        ['a'.repeat(300), 'é'.repeat(150), '✓'.repeat(100), '😀'.repeat(50), 'end'],
        ['b'.repeat(505), '😀'.repeat(2), 'c'.repeat(511), 'd', ''],
        ['e', 'f'.repeat(1000), 'g'.repeat(10), 'é😀', 'h'.repeat(2000)],
        ['short', 'texts', 'only', 'in', 'place'],
    ];
    for (const texts of calls) {
        assert.deepEqual(select.get(...texts), texts);
        assert.deepEqual(select.all(...texts), [texts]);
        insert.run(...texts);
        assert.deepEqual(pick.all(texts[0], texts[1]), [texts]);
    }
    assert.deepEqual(prepare(db, 'SELECT count(*) FROM t').pluck().get(), calls.length);
});

test('a value binds alike as an argument, an array element and a named property; boxed ones are refused', () => {
    const db = open();
    const notPlain = { name: 'TypeError', message: 'Named parameters can only be passed within plain objects' };
    // Each way: its statement, the arguments that carry one value, and how a boxed value is refused.
    const ways = [
        ['argument', prepare(db, 'SELECT ?'), (value) => [value], cannotBind],
        ['array element', prepare(db, 'SELECT ?'), (value) => [[value]], cannotBind],
        ['named property', prepare(db, 'SELECT :v'), (value) => [{ v: value }], cannotBind],
        ['after a named parameter', prepare(db, 'SELECT :n, ?'), (value) => [{ n: 0 }, value], notPlain],
        ['array element after a named parameter', prepare(db, 'SELECT :n, ?'), (value) => [{ n: 0 }, [value]], cannotBind],
    ];
    const long = 'z'.repeat(700) + 'é😀';
    const values = [0, -1.25, 2 ** 53, NaN, 7n, '', 'naïve ✓', long, Buffer.from([5]), null];
    for (const [way, statement, args, boxedRefusal] of ways) {
        statement.raw();
        for (const value of values) {
            const expected = typeof value === 'bigint' ? Number(value) : Number.isNaN(value) ? null : value;
            assert.deepEqual(statement.get(...args(value)).at(-1), expected, `${way}: ${String(value).slice(0, 20)}`);
        }
        for (const value of [new Number(1), new String('s'), true]) {
            assert.throws(() => statement.get(...args(value)), typeof value === 'boolean' ? cannotBind : boxedRefusal,
                `${way}: ${typeof value}`);
        }
    }
    assert.throws(() => prepare(db, 'SELECT :n, ?').get({ n: 0 }, 1, 'two'), tooMany);
});

test('a failed binding clears what was bound and changes nothing', () => {
    const db = open();
    db.exec('CREATE TABLE t (a, b)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?, ?)');
    assert.throws(() => insert.run(1, true), cannotBind);
    assert.throws(() => insert.run(), tooFew);
    assert.equal(prepare(db, 'SELECT count(*) FROM t').pluck().get(), 0);
    insert.run(1, 2);
    assert.deepEqual(prepare(db, 'SELECT * FROM t').raw().all(), [[1, 2]]);
});

test('the parameter names are learnt once per statement and kept', () => {
    const db = open();
    const select = prepare(db, 'SELECT :first, :second');
    for (let round = 0; round < 3; round++) {
        assert.deepEqual(select.raw().get({ first: round, second: -round }), [round, -round]);
    }
    assert.throws(() => select.get({ first: 1 }), { message: 'Missing named parameter "second"' });
    const many = prepare(db, `SELECT ${Array.from({ length: 40 }, (_, i) => `:p${i}`).join(' + ')} AS total`);
    const values = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`p${i}`, i]));
    assert.equal(many.get(values).total, 780);
});

// Binding reads the caller's arrays and objects, so their getters and a Proxy's traps run in the middle of
// the call: whatever they try on the database is refused, and the call binds what they returned.
test('a binding getter or trap that closes the database is refused as busy, in every method that binds', () => {
    const busy = { name: 'TypeError', message: 'This database connection is busy executing a query' };
    const methods = {
        run: (statement, args) => statement.run(args),
        get: (statement, args) => statement.raw().get(args),
        all: (statement, args) => statement.raw().all(args)[0],
        iterate: (statement, args) => [...statement.raw().iterate(args)][0],
        bind: (statement, args) => statement.raw().bind(args).get(),
    };
    const shapes = {
        'array element getter': (hostile) => Object.defineProperty([, 2], 0, { enumerable: true, get: () => hostile(1) }),
        'object property getter': (hostile) => ({ get a() { return hostile(1); }, b: 2 }),
        'proxy trap': (hostile) => new Proxy({ a: 1, b: 2 }, { get: (target, key) => hostile(target[key]) }),
    };
    for (const [method, call] of Object.entries(methods)) {
        for (const [shape, make] of Object.entries(shapes)) {
            const db = open();
            const sql = shape.startsWith('array') ? 'SELECT ?, ?' : 'SELECT :a, :b';
            const statement = prepare(db, sql);
            const refusals = [];
            const args = make((value) => {
                try { db.close(); } catch (error) { refusals.push(error); }
                return value;
            });
            const row = call(statement, args);
            if (method !== 'run') assert.deepEqual(row, [1, 2], `${method}, ${shape}`);
            assert.ok(refusals.length > 0, `${method}, ${shape}`);
            for (const refusal of refusals) assert.throws(() => { throw refusal; }, busy, `${method}, ${shape}`);
            assert.equal(db.open, true, `${method}, ${shape}`);
            assert.deepEqual(prepare(db, 'SELECT 3').raw().get(), [3]);
            db.close();
        }
    }
});

test('a binding getter that runs the same statement again is refused; the outer row is stored as given', () => {
    const db = open();
    db.exec('CREATE TABLE t (a, b)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?, ?)');
    let inner = null;
    const args = Object.defineProperty([1], 1, {
        enumerable: true,
        get() {
            try { insert.run(8, 9); } catch (error) { inner = error; }
            return 2;
        },
    });
    assert.equal(insert.run(args).changes, 1);
    assert.deepEqual(prepare(db, 'SELECT * FROM t').raw().all(), [[1, 2]]);
    assert.equal(inner?.message, 'This database connection is busy executing a query');
    insert.run(3, 4);
    assert.deepEqual(prepare(db, 'SELECT * FROM t').raw().all(), [[1, 2], [3, 4]]);
});
