'use strict';
// Virtual tables from a JavaScript factory: registration, eponymous and created tables, hidden parameters
// and their planning, rows and rowids, and the error texts of each failure.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

const busy = { name: 'TypeError', message: 'This database connection is busy executing a query' };

// A table-valued function: series(start, stop) yields start .. stop; calls are recorded.
function seriesFactory(calls, options = {}) {
    return (...moduleArgs) => {
        calls.push({ moduleArgs });
        const generator = function* (start, stop) {
            calls.push({ start, stop });
            for (let value = start ?? 1; value <= (stop ?? 3); value++) {
                yield [start, stop, value];
            }
        };
        return ['CREATE TABLE x(start HIDDEN, stop HIDDEN, value)', generator, ['start', 'stop'],
            options.safeIntegers ?? 0, options.directOnly ?? false];
    };
}

function rows(db, sql) {
    return prepare(db, sql).all();
}

test('table: arguments are checked in order, then the gates', () => {
    const db = open();
    const rowsOfChecks = [
        [['not a function', 'm', true], 'Expected first argument to be a function'],
        [[() => [], 1, true], 'Expected second argument to be a string'],
        [[() => [], 'm', 'yes'], 'Expected third argument to be a boolean'],
    ];
    for (const [args, message] of rowsOfChecks) {
        assert.throws(() => db.table(...args), { name: 'TypeError', message });
    }
    assert.equal(db.table(() => [], 'm', true), undefined);
    db.close();
    assert.throws(() => db.table(() => [], 'm', true), { name: 'TypeError', message: 'The database connection is not open' });
});

test('an eponymous module is a table-valued function with hidden parameters', () => {
    const db = open();
    const calls = [];
    db.table(seriesFactory(calls), 'series', true);
    assert.deepEqual(rows(db, 'SELECT value, rowid FROM series(2, 4)'),
        [{ value: 2, rowid: 1 }, { value: 3, rowid: 2 }, { value: 4, rowid: 3 }]);
    assert.deepEqual(calls[0], { moduleArgs: ['series', 'main', 'series'] });
    assert.deepEqual(calls[1], { start: 2, stop: 4 });
    // Hidden columns are left out of "*", but can be asked for by name.
    assert.deepEqual(rows(db, 'SELECT * FROM series(5, 5)'), [{ value: 5 }]);
    assert.deepEqual(rows(db, 'SELECT start, stop FROM series(5, 5)'), [{ start: 5, stop: 5 }]);
    // An unconstrained parameter arrives as undefined; constraining only the second works by name.
    calls.length = 0;
    assert.deepEqual(rows(db, 'SELECT value FROM series WHERE stop = 2'), [{ value: 1 }, { value: 2 }]);
    assert.deepEqual(calls, [{ start: undefined, stop: 2 }]);
    // A parameter equal to NULL matches nothing, without calling the generator.
    calls.length = 0;
    assert.deepEqual(rows(db, 'SELECT value FROM series(NULL, 3)'), []);
    assert.deepEqual(calls, []);
    // The same parameter constrained twice is passed once; SQLite checks the other constraint.
    assert.deepEqual(rows(db, 'SELECT value FROM series WHERE start = 2 AND start = 2'), [{ value: 2 }, { value: 3 }]);
    assert.deepEqual(rows(db, 'SELECT value FROM series WHERE start = 2 AND start = 3'), []);
    // A join filters the cursor again for every outer row.
    db.exec('CREATE TABLE n (k); INSERT INTO n VALUES (2), (3)');
    assert.deepEqual(prepare(db, 'SELECT k, value FROM n, series(n.k, 3) ORDER BY k, value').raw().all(),
        [[2, 2], [2, 3], [3, 3]]);
    // Not creatable.
    assert.throws(() => db.exec('CREATE VIRTUAL TABLE s USING series'), { code: 'SQLITE_ERROR', message: 'no such module: series' });
});

test('a created module needs CREATE VIRTUAL TABLE and passes its arguments to the factory', () => {
    const db = open();
    const calls = [];
    db.table(seriesFactory(calls), 'made', false);
    assert.throws(() => rows(db, 'SELECT * FROM made'), { code: 'SQLITE_ERROR', message: 'no such table: made' });
    db.exec('CREATE VIRTUAL TABLE numbers USING made(first, "second arg")');
    assert.deepEqual(calls[0].moduleArgs, ['made', 'main', 'numbers', 'first', '"second arg"']);
    assert.deepEqual(rows(db, 'SELECT value FROM numbers WHERE start = 3'), [{ value: 3 }]);
    // The module is read-only.
    assert.throws(() => db.exec('INSERT INTO numbers (value) VALUES (1)'), { code: 'SQLITE_ERROR', message: 'table numbers may not be modified' });
    db.exec('DROP TABLE numbers');
});

test('planning: parameters only take "=", and up to 32 of them', () => {
    const db = open();
    db.table(seriesFactory([]), 'series', true);
    assert.throws(() => prepare(db, 'SELECT value FROM series WHERE start > 1'),
        { code: 'SQLITE_ERROR', message: 'virtual table parameter "start" can only be constrained by the \'=\' operator' });
    // Ordinary columns take any constraint; SQLite filters them.
    assert.deepEqual(rows(db, 'SELECT value FROM series(1, 5) WHERE value > 3'), [{ value: 4 }, { value: 5 }]);
    // Each parameter's value reaches its own position, up to the 32nd.
    const wide = (count) => () => {
        const names = Array.from({ length: count }, (_, i) => `p${i}`);
        const declaration = `CREATE TABLE x(${names.map((name) => `${name} HIDDEN`).join(', ')}, seen)`;
        return [declaration, function* (...values) { yield [...values, JSON.stringify(values.map((v) => v ?? null))]; }, names, 0, false];
    };
    db.table(wide(32), 'wide32', true);
    const seen = prepare(db, 'SELECT seen FROM wide32 WHERE p31 = 31 AND p0 = 0 AND p17 = 17').pluck().get();
    const expected = Array(32).fill(null);
    [expected[0], expected[17], expected[31]] = [0, 17, 31];
    assert.deepEqual(JSON.parse(seen), expected);
    db.table(wide(33), 'wide33', true);
    assert.throws(() => prepare(db, 'SELECT seen FROM wide33'),
        { code: 'SQLITE_ERROR', message: 'virtual table "wide33" has 33 parameters, more than 32' });
});

test('rows: values, safe integers, and what SQLite cannot take', () => {
    const db = open();
    const table = (name, row, safeIntegers = 0) => db.table(
        () => ['CREATE TABLE x(a, b)', function* () { yield row; }, [], safeIntegers, false], name, true);
    table('good', [null, Buffer.from([1, 2])]);
    table('array_like', { 0: 'zero', 1: 1.5, length: 2 });
    table('bool', [true, 1]);
    table('huge', [2n ** 64n, 1]);
    assert.deepEqual(rows(db, 'SELECT * FROM good'), [{ a: null, b: Buffer.from([1, 2]) }]);
    assert.deepEqual(rows(db, 'SELECT * FROM array_like'), [{ a: 'zero', b: 1.5 }]);
    assert.throws(() => rows(db, 'SELECT * FROM bool'), { name: 'TypeError', message: 'Virtual table module "bool" yielded an invalid value' });
    assert.throws(() => rows(db, 'SELECT * FROM huge'), { name: 'RangeError', message: 'Virtual table module "huge" yielded a bigint that was too big' });
    // Safe integers of the parameters follow element 3 of the factory's answer.
    for (const [choice, expected] of [[0, 'number'], [1, 'bigint'], [2, 'number']]) {
        db.table(() => ['CREATE TABLE x(p HIDDEN, t)', function* (p) { yield [p, typeof p]; }, ['p'], choice, false], `safe${choice}`, true);
        assert.equal(prepare(db, `SELECT t FROM safe${choice}(7)`).pluck().get(), expected);
    }
});

test('failures of the factory, the generator and the iterator reach the caller', () => {
    const db = open();
    const thrown = new Error('from the host');
    const fail = () => { throw thrown; };
    db.table(fail, 'bad_factory', true);
    db.table(() => ['CREATE TABLE x(a)', fail, [], 0, false], 'bad_generator', true);
    db.table(() => ['CREATE TABLE x(a)', () => ({ next: fail }), [], 0, false], 'bad_next', true);
    db.table(() => ['CREATE TABLE x(a)', function* () { yield [1]; throw thrown; }, [], 0, false], 'late_throw', true);
    assert.throws(() => prepare(db, 'SELECT * FROM bad_factory'), (error) => error === thrown);
    assert.throws(() => rows(db, 'SELECT * FROM bad_generator'), (error) => error === thrown);
    assert.throws(() => rows(db, 'SELECT * FROM bad_next'), (error) => error === thrown);
    assert.throws(() => rows(db, 'SELECT * FROM late_throw'), (error) => error === thrown);
    const iterator = prepare(db, 'SELECT * FROM late_throw').iterate();
    assert.deepEqual(iterator.next().value, { a: 1 });
    assert.throws(() => iterator.next(), (error) => error === thrown);

    db.table(() => ['CREATE TABLE x(a', () => [][Symbol.iterator](), [], 0, false], 'bad_declaration', true);
    assert.throws(() => prepare(db, 'SELECT * FROM bad_declaration'),
        { code: 'SQLITE_ERROR', message: 'failed to declare virtual table "bad_declaration"' });
    for (const answer of [undefined, [], ['CREATE TABLE x(a)', 'no generator', [], 0, false], ['CREATE TABLE x(a)', () => {}, [1], 0, false]]) {
        db.table(() => answer, 'bad_shape', true);
        assert.throws(() => prepare(db, 'SELECT * FROM bad_shape'),
            { code: 'SQLITE_ERROR', message: 'virtual table module "bad_shape" returned an invalid definition for table "bad_shape"' });
    }
    // The factory runs while the statement is being prepared: the database is busy then.
    db.table(() => { db.close(); }, 'closer', true);
    assert.throws(() => prepare(db, 'SELECT * FROM closer'), busy);
    assert.equal(db.open, true);
});

// SQLite connects every virtual table of the schema to list it, and ignores those that fail: the
// factory's exception reaches that call's caller, and must not hide the connection's next failure.
test('a factory that throws while a pragma lists the schema hides no later failure', () => {
    const path = require('node:path');
    const { scratchDir } = require('./support');
    const dir = scratchDir();
    const thrown = new Error('from the factory');
    const listings = [
        ['prepare', (db) => prepare(db, 'PRAGMA table_list')],
        ['get', (db) => prepare(db, 'SELECT name FROM pragma_table_list').get()],
        ['exec', (db) => db.exec('PRAGMA table_list')],
    ];
    const count = (db) => prepare(db, 'SELECT count(*) FROM t').pluck().get();
    const failures = [
        { name: 'run of a duplicate key', code: 'SQLITE_CONSTRAINT_PRIMARYKEY',
          fail: (db) => prepare(db, "INSERT INTO t VALUES (1, 'again')").run(),
          after: (db) => assert.equal(count(db), 1) },
        { name: 'exec of a write a NOT NULL column refuses', code: 'SQLITE_CONSTRAINT_NOTNULL',
          fail: (db) => db.exec('INSERT INTO t VALUES (2, NULL)'),
          after: (db) => assert.equal(count(db), 1) },
        { name: 'COMMIT refused by a deferred foreign key', code: 'SQLITE_CONSTRAINT_FOREIGNKEY',
          before: (db) => db.exec('PRAGMA foreign_keys = ON; BEGIN; INSERT INTO child VALUES (1, 99)'),
          fail: (db) => prepare(db, 'COMMIT').run(),
          after: (db) => {
              assert.equal(db.inTransaction, true);
              db.exec('ROLLBACK');
          } },
        { name: 'prepare of SQL that does not parse', code: 'SQLITE_ERROR', fail: (db) => prepare(db, 'SELEC 1') },
        { name: 'get of a statement that fails as it runs', code: 'SQLITE_ERROR',
          fail: (db) => prepare(db, "SELECT json('{bad')").get() },
        { name: 'all of a statement that fails as it runs', code: 'SQLITE_ERROR',
          fail: (db) => prepare(db, "SELECT json(n) FROM t").all() },
        { name: 'registration of a function SQLite refuses', code: 'SQLITE_MISUSE',
          fail: (db) => db.function(() => 1, 'many', 1001, 0, false, false) },
    ];
    let made = 0;
    for (const [listing, list] of listings) {
        for (const failure of failures) {
            const file = path.join(dir, `${made++}.db`);
            const maker = open(file);
            maker.table(() => ['CREATE TABLE x(a)', function* () {}, [], 0, false], 'mod', false);
            maker.exec(`CREATE VIRTUAL TABLE v USING mod;
                        CREATE TABLE t (k INTEGER PRIMARY KEY, n TEXT NOT NULL);
                        INSERT INTO t VALUES (1, '{bad');
                        CREATE TABLE child (id INTEGER PRIMARY KEY,
                                            parent REFERENCES t (k) DEFERRABLE INITIALLY DEFERRED)`);
            maker.close();
            const db = open(file);
            db.table(() => { throw thrown; }, 'mod', false);
            const label = `${failure.name}, after a listing by ${listing}`;
            failure.before?.(db);
            assert.throws(() => list(db), (error) => error === thrown, label);
            assert.throws(() => failure.fail(db), { code: failure.code }, label);
            failure.after?.(db);
            db.close();
        }
    }
});

// exec throws that exception as soon as the statement it arose in has run: a caller that sees it must be
// able to take it that nothing after that statement ran, or a retry would write twice.
test('exec runs nothing after a statement in which a factory threw while the schema was listed', () => {
    const path = require('node:path');
    const { scratchDir } = require('./support');
    const dir = scratchDir();
    const thrown = new Error('from the factory');
    for (const [index, listing] of ['PRAGMA table_list', 'SELECT name FROM pragma_table_list'].entries()) {
        const file = path.join(dir, `${index}.db`);
        const maker = open(file);
        maker.table(() => ['CREATE TABLE x(a)', function* () {}, [], 0, false], 'mod', false);
        maker.exec('CREATE VIRTUAL TABLE v USING mod; CREATE TABLE u (x)');
        maker.close();
        const db = open(file);
        db.table(() => { throw thrown; }, 'mod', false);
        assert.throws(() => db.exec(`${listing}; INSERT INTO u VALUES ('after')`), (error) => error === thrown, listing);
        assert.equal(db.inTransaction, false, listing);
        db.close();
        const reader = open(file);
        assert.equal(prepare(reader, 'SELECT count(*) FROM u').pluck().get(), 0, listing);
        reader.close();
    }
});

test('direct-only tables refuse use from views and triggers; an abandoned scan releases its iterator', () => {
    const db = open();
    db.table(seriesFactory([], { directOnly: true }), 'direct', true);
    db.exec('CREATE VIEW v AS SELECT value FROM direct(1, 2)');
    assert.throws(() => rows(db, 'SELECT * FROM v'), { code: 'SQLITE_ERROR', message: 'unsafe use of virtual table "direct"' });
    assert.deepEqual(rows(db, 'SELECT value FROM direct(1, 2)'), [{ value: 1 }, { value: 2 }]);

    let finished = false;
    db.table(() => ['CREATE TABLE x(a)', function* () { try { for (let i = 0; ; i++) yield [i]; } finally { finished = true; } }, [], 0, false], 'endless', true);
    assert.equal(prepare(db, 'SELECT a FROM endless LIMIT 1 OFFSET 2').pluck().get(), 2);
    assert.equal(finished, false); // dropped, not returned
    db.close();
});

test('functions, aggregates and tables are released with their database: by the collector, and at teardown', async () => {
    const { Worker } = require('node:worker_threads');
    const { spawnSync } = require('node:child_process');
    const path = require('node:path');
    const host = JSON.stringify(path.join(__dirname, 'host.js'));
    const registerAll = `
        function registerAll(db) {
            db.function((x) => x, 'f', 1, 0, false, false);
            db.aggregate(() => [], (a, x) => { a.push(x); }, (a) => { a.shift(); }, (a) => a.length, 'agg', 1, 0, false, false);
            db.table(() => ['CREATE TABLE x(a)', function* () { for (let i = 0; ; i++) yield [i]; }, [], 0, false], 'endless', true);
            const scan = db.prepare('SELECT f(a), agg(a) OVER (ROWS 2 PRECEDING) FROM endless', db, false, false).iterate();
            scan.next();
            return scan;
        }`;
    // Collected: the databases' finalizers close them while their functions still hold references.
    const collected = spawnSync(process.execPath, ['--expose-gc', '-e', `
        const { open } = require(${host});
        ${registerAll}
        for (let round = 0; round < 20; round++) { const db = open(); registerAll(db).return(); }
        global.gc();
        setTimeout(() => { global.gc(); console.log('collected'); }, 10);
    `], { encoding: 'utf8' });
    assert.equal(collected.status, 0, collected.stderr);
    assert.equal(collected.stdout.trim(), 'collected');
    // Ended: the environment's teardown closes them with a scan still open.
    const worker = new Worker(`
        const { open } = require(${host});
        ${registerAll}
        globalThis.keep = [1, 2, 3].map(() => { const db = open(); return [db, registerAll(db)]; });
    `, { eval: true });
    assert.equal(await new Promise((resolve) => worker.once('exit', resolve)), 0);
});
