'use strict';
// The names of SQLite's result codes that errors carry.
const test = require('node:test');
const assert = require('node:assert/strict');
const { SqliteError, open, prepare } = require('./host');
const { extensionPath } = require('./support');

test('a result code outside the table of names is UNKNOWN_SQLITE_ERROR_ and its number', () => {
    const db = open();
    db.loadExtension(extensionPath);
    const fail = prepare(db, 'SELECT quillory_fail(?, ?)');
    const rows = [
        [5, 'SQLITE_BUSY'],
        [2067, 'SQLITE_CONSTRAINT_UNIQUE'],
        [1025, 'UNKNOWN_SQLITE_ERROR_1025'], // SQLITE_ERROR_RESERVESIZE: SQLite has it, the table does not
        [1234, 'UNKNOWN_SQLITE_ERROR_1234'], // SQLite has no such code
    ];
    for (const [code, name] of rows) {
        assert.throws(() => fail.get(code, 'chosen message'),
            (error) => error instanceof SqliteError && error.code === name && error.message === 'chosen message');
    }
});
