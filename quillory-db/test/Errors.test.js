'use strict';
// SQLite errors: built with the host's error class from the message and the code's name.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, SqliteError, open } = require('./host');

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
