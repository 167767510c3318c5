'use strict';
// User-defined aggregates: registration arguments, start values, step, inverse and result, use as window
// functions, and exceptions from each of the host's functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

function withTable() {
    const db = open();
    db.exec(`CREATE TABLE t (g, x);
             INSERT INTO t VALUES ('a', 1), ('a', 2), ('b', 3), ('b', 4), ('b', 5)`);
    return db;
}

function column(db, sql) {
    return prepare(db, sql).pluck().all();
}

test('aggregate: arguments are checked in order, then the gates', () => {
    const db = open();
    const good = [0, (a, x) => a + x, null, null, 'agg', 1, 0, false, false];
    const rows = [
        [1, 'Expected a first argument'],
        [2, 'Expected second argument to be a function'],
        [3, 'Expected a third argument'],
        [4, 'Expected a fourth argument'],
        [5, 'Expected fifth argument to be a string'],
        [6, 'Expected sixth argument to be a 32-bit signed integer'],
        [7, 'Expected seventh argument to be a 32-bit signed integer'],
        [8, 'Expected eighth argument to be a boolean'],
        [9, 'Expected ninth argument to be a boolean'],
    ];
    for (const [count, message] of rows) {
        // The first `count - 1` arguments are good; the rest are missing or replaced by a bad one.
        const args = good.slice(0, count - 1);
        if (![1, 3, 4].includes(count)) {
            args.push(count === 2 ? 'not a function' : Symbol('bad'));
        }
        assert.throws(() => db.aggregate(...args), { name: 'TypeError', message }, message);
    }
    // "Present" means present: undefined counts.
    assert.equal(db.aggregate(undefined, (a) => a, undefined, undefined, 'agg', 1, 0, false, false), undefined);
    db.close();
    assert.throws(() => db.aggregate(...good), { name: 'TypeError', message: 'The database connection is not open' });
});

test('start values: one shared value for every group, or a fresh one from a start function', () => {
    const db = withTable();
    const shared = [];
    db.aggregate(shared, (list, x) => { list.push(x); }, null, null, 'collect_shared', 1, 0, false, false);
    db.aggregate(() => [], (list, x) => { list.push(x); }, null, (list) => list.join(','), 'collect', 1, 0, false, false);
    db.aggregate(shared, (list, x) => { list.push(x); }, null, (list) => list.length, 'count_shared', 1, 0, false, false);
    assert.deepEqual(column(db, 'SELECT collect(x) FROM t GROUP BY g ORDER BY g'), ['1,2', '3,4,5']);
    assert.deepEqual(column(db, 'SELECT count_shared(x) FROM t GROUP BY g ORDER BY g'), [2, 5]);
    assert.deepEqual(shared, [1, 2, 3, 4, 5]);
    // An empty input still yields the start value, through the result function.
    assert.deepEqual(column(db, "SELECT collect(x) FROM t WHERE g = 'none'"), ['']);
    // The shared value itself is not a valid SQL value.
    assert.throws(() => column(db, 'SELECT collect_shared(x) FROM t'),
        { name: 'TypeError', message: 'User-defined function collect_shared() returned an invalid value' });
});

test('a step returning undefined keeps the accumulator, any other value replaces it', () => {
    const db = withTable();
    db.aggregate(10, (total, x) => (x === 2 ? undefined : total + x), null, null, 'skip_two', 1, 0, false, false);
    db.aggregate(10, (total, x) => (x === 4 ? 0 : total + x), null, null, 'zero_at_four', 1, 0, false, false);
    assert.deepEqual(column(db, 'SELECT skip_two(x) FROM t GROUP BY g ORDER BY g'), [11, 22]);
    assert.deepEqual(column(db, 'SELECT zero_at_four(x) FROM t GROUP BY g ORDER BY g'), [13, 5]);
    // Several SQL arguments arrive after the accumulator, with safe integers when asked for.
    db.aggregate(0n, (total, x, y) => total + x * y, null, null, 'dot', 2, 1, false, false);
    assert.equal(prepare(db, 'SELECT dot(x, x) FROM t').safeIntegers().pluck().get(), 55n);
});

test('with an inverse function the aggregate is a window function; without one it is not', () => {
    const db = withTable();
    db.aggregate(0, (total, x) => total + x, (total, x) => total - x, (total) => total * 10, 'wsum', 1, 0, false, false);
    db.aggregate(0, (total, x) => total + x, 'not a function', null, 'psum', 1, 0, false, false);
    assert.deepEqual(column(db, 'SELECT wsum(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t'),
        [10, 30, 50, 70, 90]);
    assert.deepEqual(column(db, 'SELECT wsum(x) OVER (PARTITION BY g ORDER BY x) FROM t ORDER BY x'), [10, 30, 30, 70, 120]);
    assert.deepEqual(column(db, 'SELECT wsum(x) FROM t GROUP BY g ORDER BY g'), [30, 120]);
    assert.throws(() => column(db, 'SELECT psum(x) OVER (ORDER BY x) FROM t'),
        { code: 'SQLITE_ERROR', message: 'psum() may not be used as a window function' });
    assert.deepEqual(column(db, 'SELECT psum(x) FROM t'), [15]);
});

test('an exception from start, step, inverse or result reaches the caller unchanged', () => {
    const db = withTable();
    const thrown = new Error('from the host');
    const fail = () => { throw thrown; };
    const add = (total, x) => total + x;
    db.aggregate(fail, add, null, null, 'bad_start', 1, 0, false, false);
    db.aggregate(0, fail, null, null, 'bad_step', 1, 0, false, false);
    db.aggregate(0, add, fail, null, 'bad_inverse', 1, 0, false, false);
    db.aggregate(0, add, add, fail, 'bad_result', 1, 0, false, false);
    db.aggregate(0, add, null, () => true, 'bad_value', 1, 0, false, false);
    const sliding = 'OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)';
    for (const sql of ['SELECT bad_start(x) FROM t', 'SELECT bad_step(x) FROM t GROUP BY g',
        `SELECT bad_inverse(x) ${sliding} FROM t`, `SELECT bad_result(x) ${sliding} FROM t`, 'SELECT bad_result(x) FROM t']) {
        assert.throws(() => column(db, sql), (error) => error === thrown, sql);
    }
    assert.throws(() => column(db, 'SELECT bad_value(x) FROM t'),
        { name: 'TypeError', message: 'User-defined function bad_value() returned an invalid value' });
    // Another function failing while groups are open: their accumulators are released, and nothing runs
    // in JavaScript while the exception is pending.
    let results = 0;
    db.aggregate(0, add, null, (total) => { results++; return total; }, 'counted', 1, 0, false, false);
    db.function((x) => { if (x === 4) throw thrown; return 1; }, 'fails_at_four', 1, 0, false, false);
    assert.throws(() => column(db, 'SELECT counted(x) FROM t WHERE fails_at_four(x)'), (error) => error === thrown);
    assert.equal(results, 0);
    assert.deepEqual(column(db, 'SELECT counted(x) FROM t GROUP BY g ORDER BY g'), [3, 12]);
});
