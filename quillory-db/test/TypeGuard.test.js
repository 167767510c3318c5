'use strict';
// The type-tag guard of every method and getter, and the receiver it recognises by identity.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, open, prepare } = require('./host');

const { Database, Statement, StatementIterator, Backup } = native;

test('a method called on the wrong receiver is an illegal invocation', () => {
    const db = open();
    const statement = prepare(db, 'SELECT 1');
    const illegal = { name: 'TypeError', message: 'Illegal invocation' };
    assert.throws(() => Statement.prototype.run.call(db), illegal);
    assert.throws(() => Statement.prototype.get.call({}), illegal);
    assert.throws(() => Database.prototype.exec.call(statement, 'SELECT 1'), illegal);
    assert.throws(() => Database.prototype.close.call(undefined), illegal);
    assert.throws(() => Backup.prototype.close.call(Object.create(Backup.prototype)), illegal);
    // Instance getters are guarded by the type tag alone.
    const open_ = Object.getOwnPropertyDescriptor(db, 'open').get;
    const busy = Object.getOwnPropertyDescriptor(statement, 'busy').get;
    assert.equal(open_.call(db), true);
    assert.throws(() => open_.call(statement), illegal);
    assert.throws(() => open_.call({}), illegal);
    assert.throws(() => busy.call(db), illegal);
    assert.throws(() => open_.call(42), illegal);
});

test('the receiver that passed the guard last does not let look-alikes through', async () => {
    const illegal = { name: 'TypeError', message: 'Illegal invocation' };
    const db = open();
    db.exec('CREATE TABLE t (x)');
    const insert = prepare(db, 'INSERT INTO t VALUES (?)');
    insert.run(1);
    // Right after a call on the real one: objects that inherit from it, or stand for it, are refused.
    assert.throws(() => insert.run.call(Object.create(insert), 2), illegal);
    assert.throws(() => insert.run.call(new Proxy(insert, {}), 2), illegal);
    assert.throws(() => Statement.prototype.run.call(db, 2), illegal);
    const iterator = prepare(db, 'SELECT x FROM t').iterate();
    assert.deepEqual(iterator.next(), { value: { x: 1 }, done: false });
    assert.throws(() => StatementIterator.prototype.next.call(Object.create(iterator)), illegal);
    assert.throws(() => Statement.prototype.get.call(iterator), illegal);
    iterator.return();

    // Once the last receiver is collected, its place is taken by new objects of the same class.
    const v8 = require('node:v8');
    const vm = require('node:vm');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    (() => {
        const other = open();
        prepare(other, 'SELECT 1').get();
        other.close();
    })();
    for (let round = 0; round < 5; round++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    for (let round = 0; round < 3; round++) {
        const db2 = open();
        const statement = prepare(db2, 'SELECT 7 AS n');
        assert.deepEqual(statement.get(), { n: 7 });
        assert.throws(() => statement.get.call(Object.create(statement)), illegal);
        db2.close();
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    insert.run(3);
    assert.deepEqual(prepare(db, 'SELECT count(*) AS n FROM t').get(), { n: 2 });
});
