'use strict';
// Values and rows: SQLite values as JavaScript values, and the plain, pluck, expand and raw row shapes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

test('each SQLite type becomes its JavaScript value', () => {
    const db = open();
    const row = prepare(db, "SELECT 42 AS i, 1.25 AS f, 'tëxt' AS t, x'00ff' AS b, NULL AS n, '' AS e, zeroblob(0) AS z, 'a' || char(0) || 'b' AS nul").get();
    assert.deepEqual(row, { i: 42, f: 1.25, t: 'tëxt', b: Buffer.from([0, 255]), n: null, e: '', z: Buffer.alloc(0), nul: 'a\0b' });
    assert.ok(Buffer.isBuffer(row.z));
    // A blob is a copy: changing it changes nothing in the database.
    db.exec("CREATE TABLE t (b); INSERT INTO t VALUES (x'0102')");
    const blob = prepare(db, 'SELECT b FROM t').pluck().get();
    blob[0] = 9;
    assert.deepEqual(prepare(db, 'SELECT b FROM t').pluck().get(), Buffer.from([1, 2]));
});

test('a text reads as its characters wherever a byte above 127 stands, and bytes that are not UTF-8 read as U+FFFD', () => {
    const db = open();
    const read = prepare(db, 'SELECT ?').pluck();
    for (let length = 0; length <= 20; length++) {
        const plain = 'abcdefghijklmnopqrstu'.slice(0, length);
        assert.equal(read.get(plain), plain, `${length} ASCII characters`);
        for (let at = 0; at < length; at++) {
            for (const character of ['\u0080', 'ÿ', 'é', '✓', '😀']) {
                const text = plain.slice(0, at) + character + plain.slice(at + 1);
                assert.equal(read.get(text), text, `${character} at ${at} of ${length}`);
            }
        }
    }
    const invalid = prepare(db, "SELECT CAST(x'41ff42' AS TEXT), CAST(x'c3' AS TEXT), CAST(x'4142434445464748ff' AS TEXT), "
        + "CAST(x'7f00' AS TEXT)").raw().get();
    assert.deepEqual(invalid, ['A\ufffdB', '\ufffd', 'ABCDEFGH\ufffd', '\u007f\u0000']);
});

test('integers: numbers that may lose precision, or exact BigInts with safe integers', () => {
    const db = open();
    const select = prepare(db, 'SELECT 9007199254740993 AS big, -2147483649 AS below, 2147483647 AS top, -9223372036854775808 AS least').raw();
    assert.deepEqual(select.get(), [2 ** 53, -2147483649, 2147483647, -(2 ** 63)]);
    assert.deepEqual(select.safeIntegers().get(), [2n ** 53n + 1n, -2147483649n, 2147483647n, -(2n ** 63n)]);
    // Floats stay numbers either way.
    assert.equal(prepare(db, 'SELECT 2.5').pluck().safeIntegers().get(), 2.5);
});

test('expand: one object per table, and "$" for expressions', () => {
    const db = open();
    db.exec("CREATE TABLE a (id, name); CREATE TABLE b (id, size); INSERT INTO a VALUES (1, 'one'); INSERT INTO b VALUES (2, 20)");
    const row = prepare(db, 'SELECT a.id, b.id, a.name, b.size, a.id + b.id AS sum, 7 AS seven FROM a, b').expand().get();
    assert.deepEqual(row, { a: { id: 1, name: 'one' }, b: { id: 2, size: 20 }, $: { sum: 3, seven: 7 } });
    assert.deepEqual(Object.keys(row), ['a', 'b', '$']);
    // A later column of the same name in the same table overwrites an earlier one.
    assert.deepEqual(prepare(db, 'SELECT a.id, a.name AS id FROM a').expand().get(), { a: { id: 'one' } });
});

test('plain rows: one factory per preparation, a later column of the same name wins', () => {
    const db = open();
    assert.deepEqual(prepare(db, "SELECT 1 AS x, 2 AS x, 3 AS y").get(), { x: 2, y: 3 });
    const row = prepare(db, "SELECT 1 AS __proto__, 2 AS constructor, 3 AS \"a b\"").get();
    assert.deepEqual(Object.keys(row), ['__proto__', 'constructor', 'a b']);
    assert.equal(Object.getPrototypeOf(row), Object.prototype);
});

test('rows wider than 16 columns', () => {
    const db = open();
    for (const width of [16, 17, 100]) {
        const columns = Array.from({ length: width }, (_, i) => `${i} AS c${i}`).join(', ');
        const select = prepare(db, `SELECT ${columns}`);
        const expected = Object.fromEntries(Array.from({ length: width }, (_, i) => [`c${i}`, i]));
        assert.deepEqual(select.get(), expected);
        assert.deepEqual(select.raw().get(), Object.values(expected));
    }
});

test('after a schema change SQLite re-prepares the statement and the rows show the new columns', () => {
    const db = open();
    db.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1)");
    const select = prepare(db, 'SELECT * FROM t');
    assert.deepEqual(select.get(), { a: 1 });
    db.exec("ALTER TABLE t ADD COLUMN b DEFAULT 'new'");
    assert.deepEqual(select.get(), { a: 1, b: 'new' });
    assert.deepEqual(select.raw().get(), [1, 'new']);
    db.exec('ALTER TABLE t RENAME COLUMN a TO renamed');
    assert.deepEqual(select.raw(false).get(), { renamed: 1, b: 'new' });
});

test('pluck takes the first column whatever its type', () => {
    const db = open();
    assert.deepEqual(prepare(db, "SELECT x'ab', 2").pluck().get(), Buffer.from([0xab]));
    assert.deepEqual(prepare(db, 'SELECT NULL, 2').pluck().all(), [null]);
});
