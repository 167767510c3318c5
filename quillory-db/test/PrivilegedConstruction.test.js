'use strict';
// Privileged construction: only the native methods that make statements, iterators and backups
// construct them, never code of the caller's that runs meanwhile.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, open, prepare } = require('./host');

const { Database, Statement, StatementIterator, Backup } = native;

test('only native code constructs statements, iterators and backups', () => {
    assert.throws(() => new Statement(), { name: 'TypeError', message: 'Statements can only be constructed by the db.prepare() method' });
    assert.throws(() => new StatementIterator(), { name: 'TypeError', message: 'Disabled constructor' });
    assert.throws(() => new Backup(), { name: 'TypeError', message: 'Disabled constructor' });
    for (const cls of [Database, Statement, StatementIterator, Backup]) {
        assert.throws(() => cls(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
    }
});

test('no constructor is open to user code that runs inside a native call', () => {
    const refusals = [];
    const tryConstructors = () => {
        for (const cls of [Statement, StatementIterator, Backup]) {
            try {
                new cls();
                refusals.push(`${cls.name} constructed`);
            } catch (error) {
                refusals.push(error.message);
            }
        }
    };
    const expected = ['Statements can only be constructed by the db.prepare() method', 'Disabled constructor', 'Disabled constructor'];
    const db = open();
    // A virtual-table factory runs while "prepare" constructs the statement.
    db.table(() => {
        tryConstructors();
        return ['CREATE TABLE x(value)', function* () { yield [1]; }, [], 0, false];
    }, 'hostile', true);
    assert.deepEqual(prepare(db, 'SELECT value FROM hostile').all(), [{ value: 1 }]);
    assert.deepEqual(refusals, expected);
    // A binding getter runs while "iterate" constructs the iterator.
    refusals.length = 0;
    const args = { get a() { tryConstructors(); return 1; } };
    assert.deepEqual([...prepare(db, 'SELECT :a AS a').iterate(args)], [{ a: 1 }]);
    assert.deepEqual(refusals, expected);
    db.close();
});
