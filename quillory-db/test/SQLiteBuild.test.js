'use strict';
// The SQLite that the module links: the 3.52.0 amalgamation with the binding's option list, and the
// features that list turns on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { open, prepare } = require('./host');

// The option list, without the prefix SQLITE_. MAX_SCHEMA is set too, but SQLite does not report it.
const options = `ATOMIC_INTRINSICS=1 DEFAULT_AUTOVACUUM DEFAULT_CACHE_SIZE=-16000 DEFAULT_FILE_FORMAT=4
    DEFAULT_FOREIGN_KEYS DEFAULT_JOURNAL_SIZE_LIMIT=-1 DEFAULT_MEMSTATUS=0 DEFAULT_MMAP_SIZE=0 DEFAULT_PAGE_SIZE=4096
    DEFAULT_PCACHE_INITSZ=20 DEFAULT_RECURSIVE_TRIGGERS DEFAULT_SECTOR_SIZE=4096 DEFAULT_SYNCHRONOUS=2
    DEFAULT_WAL_AUTOCHECKPOINT=1000 DEFAULT_WAL_SYNCHRONOUS=1 DEFAULT_WORKER_THREADS=0 DIRECT_OVERFLOW_READ DQS=0
    ENABLE_COLUMN_METADATA ENABLE_DBSTAT_VTAB ENABLE_FTS3 ENABLE_FTS3_PARENTHESIS ENABLE_FTS4 ENABLE_FTS5
    ENABLE_GEOPOLY ENABLE_MATH_FUNCTIONS ENABLE_PERCENTILE ENABLE_RTREE ENABLE_STAT4 ENABLE_UPDATE_DELETE_LIMIT
    LIKE_DOESNT_MATCH_BLOBS MALLOC_SOFT_LIMIT=1024 MAX_ATTACHED=10 MAX_COLUMN=2000 MAX_COMPOUND_SELECT=500
    MAX_DEFAULT_PAGE_SIZE=8192 MAX_EXPR_DEPTH=1000 MAX_FUNCTION_ARG=1000 MAX_LENGTH=1000000000
    MAX_LIKE_PATTERN_LENGTH=50000 MAX_MMAP_SIZE=0x7fff0000 MAX_PAGE_COUNT=0xfffffffe MAX_PAGE_SIZE=65536
    MAX_SQL_LENGTH=1000000000 MAX_TRIGGER_DEPTH=1000 MAX_VARIABLE_NUMBER=32766 MAX_VDBE_OP=250000000
    MAX_WORKER_THREADS=8 MUTEX_PTHREADS OMIT_DEPRECATED OMIT_PROGRESS_CALLBACK OMIT_SHARED_CACHE OMIT_TCL_VARIABLE
    SOUNDEX SYSTEM_MALLOC TEMP_STORE=1 THREADSAFE=2 USE_URI`.split(/\s+/);

function value(db, sql) {
    return prepare(db, sql).pluck().get();
}

test('version 3.52.0, built with exactly the option list', () => {
    const db = open();
    assert.equal(value(db, 'SELECT sqlite_version()'), '3.52.0');
    const reported = prepare(db, 'PRAGMA compile_options').pluck().all().filter((option) => !option.startsWith('COMPILER='));
    assert.deepEqual(reported, options);
});

test('percentile, median and the math functions', () => {
    const db = open();
    db.exec('CREATE TABLE v (x); INSERT INTO v VALUES (1), (2), (3), (4), (10)');
    assert.equal(value(db, 'SELECT median(x) FROM v'), 3);
    assert.equal(value(db, 'SELECT percentile(x, 25) FROM v'), 2);
    assert.equal(value(db, 'SELECT percentile_cont(x, 0.5) FROM v'), 3);
    assert.equal(value(db, 'SELECT round(sqrt(16) + log10(1000) + pi(), 5)'), 10.14159);
});

test('geopoly and R*Tree', () => {
    const db = open();
    assert.equal(value(db, "SELECT geopoly_area('[[0,0],[2,0],[2,2],[0,2],[0,0]]')"), 4);
    db.exec(`CREATE VIRTUAL TABLE shapes USING geopoly(name);
        INSERT INTO shapes (_shape, name) VALUES ('[[0,0],[1,0],[1,1],[0,1],[0,0]]', 'square')`);
    assert.equal(value(db, "SELECT name FROM shapes WHERE geopoly_contains_point(_shape, 0.5, 0.5)"), 'square');
    db.exec('CREATE VIRTUAL TABLE boxes USING rtree(id, minX, maxX, minY, maxY); INSERT INTO boxes VALUES (1, 0, 10, 0, 10)');
    assert.equal(value(db, 'SELECT id FROM boxes WHERE minX <= 5 AND maxX >= 5'), 1);
});

test('FTS5, FTS4 and FTS3 with parentheses', () => {
    const db = open();
    db.exec(`CREATE VIRTUAL TABLE docs USING fts5(body);
        INSERT INTO docs VALUES ('the quick brown fox'), ('lazy dogs sleep')`);
    assert.equal(value(db, "SELECT body FROM docs WHERE docs MATCH 'quick AND fox'"), 'the quick brown fox');
    db.exec(`CREATE VIRTUAL TABLE old USING fts4(body); INSERT INTO old VALUES ('alpha beta'), ('gamma delta')`);
    assert.equal(value(db, "SELECT count(*) FROM old WHERE old MATCH '(alpha OR gamma) NOT beta'"), 1);
});

test('JSON, dbstat, STAT4 and soundex', () => {
    const db = open();
    assert.equal(value(db, `SELECT json_extract('{"a":[1,2,{"b":3}]}', '$.a[2].b')`), 3);
    assert.equal(value(db, "SELECT soundex('Robert')"), 'R163');
    db.exec(`CREATE TABLE t (x); CREATE INDEX tx ON t (x);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO t SELECT i % 7 FROM n;
        ANALYZE`);
    assert.ok(value(db, 'SELECT count(*) FROM sqlite_stat4') > 0);
    assert.ok(value(db, "SELECT count(*) FROM dbstat WHERE name = 't'") >= 1);
});

test('DQS=0: double quotes name identifiers only', () => {
    const db = open();
    db.exec('CREATE TABLE t (x)');
    assert.throws(() => prepare(db, 'SELECT "not a column" FROM t'), { code: 'SQLITE_ERROR', message: 'no such column: "not a column" - should this be a string literal in single-quotes?' });
    assert.throws(() => db.exec('CREATE INDEX i ON t ("missing")'), { code: 'SQLITE_ERROR' });
});

test('UPDATE_DELETE_LIMIT is compiled in, but the amalgamation\'s prebuilt parser has no grammar for it', () => {
    // The LIMIT clause on DELETE needs a parser generated with the option, which only SQLite's canonical
    // sources can make; the amalgamation ships one parser, without it.
    const db = open();
    db.exec('CREATE TABLE t (x)');
    assert.throws(() => db.exec('DELETE FROM t LIMIT 1'), { code: 'SQLITE_ERROR', message: 'near "LIMIT": syntax error' });
});

test('connection defaults from the options: auto-vacuum, page size, cache size, synchronous', () => {
    // Auto-vacuum applies to files; SQLite leaves it off for ":memory:".
    const db = open(require('node:path').join(require('./support').scratchDir(), 'defaults.db'));
    assert.deepEqual([value(db, 'PRAGMA auto_vacuum'), value(db, 'PRAGMA page_size'), value(db, 'PRAGMA cache_size'),
        value(db, 'PRAGMA synchronous'), value(db, 'PRAGMA temp_store')], [1, 4096, -16000, 2, 0]);
});
