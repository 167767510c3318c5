'use strict';
// The per-environment state: "initialize" and the host's five functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, SqliteError, open } = require('./host');

test('initialize names the first argument that is not a function and then stores none', () => {
    const f = () => {};
    const rows = [
        [[], 'Expected first argument to be a function'],
        [[f], 'Expected second argument to be a function'],
        [[f, f, 1], 'Expected third argument to be a function'],
        [[f, f, f, null, f], 'Expected fourth argument to be a function'],
        [[f, f, f, f, 'x'], 'Expected fifth argument to be a function'],
        [[{}, f, f, f, f], 'Expected first argument to be a function'],
    ];
    for (const [args, message] of rows) {
        assert.throws(() => native.initialize(...args), { name: 'TypeError', message });
    }
    // Nothing was replaced: SQLite errors still use the host's class.
    const db = open();
    assert.throws(() => db.exec('nonsense'), SqliteError);
});

test('initialize replaces all five functions when called again', () => {
    class OtherError extends Error {
        constructor(message, code) {
            super(message);
            this.code = code;
            this.other = true;
        }
    }
    const host = require('./host');
    native.initialize(OtherError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    try {
        assert.throws(() => open().exec('nonsense'), { other: true, code: 'SQLITE_ERROR' });
    } finally {
        native.initialize(SqliteError, host.arrayFromValues, host.arrayAppend, host.rowFactoryBuilder, host.iteratorResult);
    }
});
