'use strict';
// The Backup class: page-by-page copies, completion, closing with and without unlinking, failures, and
// the source database kept alive by its backups and statements.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { SqliteError, open, prepare } = require('./host');
const { scratchDir } = require('./support');

const int32 = { name: 'TypeError', message: 'Expected first argument to be a 32-bit signed integer' };
const notOpen = { name: 'TypeError', message: 'The database connection is not open' };

// A database of 10 pages of 4096 bytes.
function source() {
    const db = open();
    db.exec(`CREATE TABLE t (x);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) INSERT INTO t SELECT randomblob(3000) FROM n`);
    return db;
}

function rowsIn(file) {
    const copy = open(file, { readonly: true });
    const count = prepare(copy, 'SELECT count(*) FROM t').pluck().get();
    copy.close();
    return count;
}

test('transfer copies page by page and reports the counts', () => {
    const db = source();
    const file = path.join(scratchDir(), 'copy.db');
    const backup = db.backup(db, 'main', file, false);
    assert.equal(backup.database, db);
    const first = backup.transfer(1);
    assert.deepEqual(Object.keys(first), ['totalPages', 'remainingPages']);
    const total = first.totalPages;
    assert.ok(total >= 9, `total ${total}`);
    assert.equal(first.remainingPages, total - 1);
    let progress = first;
    let steps = 1;
    while (progress.remainingPages > 0) {
        progress = backup.transfer(3);
        steps++;
    }
    assert.equal(steps, 1 + Math.ceil((total - 1) / 3));
    assert.deepEqual(backup.transfer(5), { totalPages: total, remainingPages: 0 });
    assert.equal(backup.close(), backup);
    assert.equal(backup.close(), backup);
    assert.equal(rowsIn(file), 8);
});

test('a completed backup keeps its destination even when unlinking was asked for', () => {
    const db = source();
    const file = path.join(scratchDir(), 'complete.db');
    const backup = db.backup(db, 'main', file, true);
    assert.equal(backup.transfer(-1).remainingPages, 0);
    backup.close();
    assert.equal(rowsIn(file), 8);
});

test('closing before completion removes the destination only when unlinking was asked for', () => {
    const db = source();
    const dir = scratchDir();
    const removed = path.join(dir, 'removed.db');
    const kept = path.join(dir, 'kept.db');
    const a = db.backup(db, 'main', removed, true);
    const b = db.backup(db, 'main', kept, false);
    a.transfer(2);
    b.transfer(2);
    a.close();
    b.close();
    assert.equal(fs.existsSync(removed), false);
    assert.equal(fs.existsSync(kept), true);
});

test('closing the source finishes its backups, removing unfinished ones that unlink', () => {
    const db = source();
    const dir = scratchDir();
    const unfinished = path.join(dir, 'unfinished.db');
    const finished = path.join(dir, 'finished.db');
    const a = db.backup(db, 'main', unfinished, true);
    const b = db.backup(db, 'main', finished, true);
    a.transfer(1);
    b.transfer(-1);
    db.close();
    assert.equal(fs.existsSync(unfinished), false);
    assert.equal(rowsIn(finished), 8);
    assert.throws(() => a.transfer(1), notOpen);
    assert.equal(a.close(), a);
});

test('transfer after close throws instead of stepping a finished backup', () => {
    const db = source();
    const backup = db.backup(db, 'main', path.join(scratchDir(), 'closed.db'), false);
    backup.transfer(1);
    backup.close();
    assert.throws(() => backup.transfer(1), { name: 'TypeError', message: 'The backup has been closed' });
    assert.throws(() => backup.transfer(), int32);
});

test('transfer takes a 32-bit integer; the source must be open', () => {
    const db = source();
    const backup = db.backup(db, 'main', path.join(scratchDir(), 'args.db'), true);
    for (const bad of [undefined, 1.5, -0, 2147483648, '1', 1n]) {
        assert.throws(() => backup.transfer(bad), int32, String(bad));
    }
    assert.equal(backup.transfer(0).remainingPages, backup.transfer(0).totalPages);
    backup.close();
});

test('a locked source makes transfer report the counts, not fail', () => {
    const file = path.join(scratchDir(), 'locked-source.db');
    // No busy timeout: the copy takes the source's lock through the source connection.
    const db = open(file, { timeout: 0 });
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(5000))");
    const locker = open(file);
    locker.exec('BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)');
    const backup = db.backup(db, 'main', path.join(scratchDir(), 'busy.db'), true);
    const progress = backup.transfer(-1);
    assert.deepEqual(Object.keys(progress), ['totalPages', 'remainingPages']);
    locker.exec('ROLLBACK');
    assert.equal(backup.transfer(-1).remainingPages, 0);
    backup.close();
});

test('a first transfer that meets a locked source is told apart from a finished backup', () => {
    const file = path.join(scratchDir(), 'locked-first.db');
    const db = open(file, { timeout: 0 });
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(5000))');
    const locker = open(file);
    locker.exec('BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)');
    const destination = path.join(scratchDir(), 'locked-first-copy.db');
    const backup = db.backup(db, 'main', destination, true);
    for (let attempt = 0; attempt < 2; attempt++) {
        const progress = backup.transfer(-1);
        assert.ok(progress.remainingPages > 0, JSON.stringify(progress));
        assert.ok(progress.totalPages >= progress.remainingPages, JSON.stringify(progress));
    }
    locker.exec('ROLLBACK');
    const done = backup.transfer(-1);
    assert.deepEqual(done, { totalPages: done.totalPages, remainingPages: 0 });
    assert.ok(done.totalPages > 1);
    backup.close();
    assert.equal(rowsIn(destination), 1);
});

test('a destination that names the source\'s own file is refused before anything is written', () => {
    const dir = scratchDir();
    const file = path.join(dir, 'own.db');
    const db = open(file);
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1)');
    fs.symlinkSync(file, path.join(dir, 'link.db'));
    fs.linkSync(file, path.join(dir, 'hard.db'));
    const before = fs.readFileSync(file);
    const refused = { name: 'TypeError', message: 'The backup destination is the source database itself' };
    for (const destination of [file, path.join(dir, '.', 'own.db'), path.join(dir, 'link.db'), path.join(dir, 'hard.db')]) {
        assert.throws(() => db.backup(db, 'main', destination, true), refused, destination);
    }
    // Another attached database of the same connection is a destination like any other.
    db.exec(`ATTACH '${path.join(dir, 'other.db')}' AS other; CREATE TABLE other.u (y)`);
    assert.throws(() => db.backup(db, 'other', path.join(dir, 'other.db'), true), refused);
    const copy = db.backup(db, 'other', file, false);
    copy.close();
    db.close();
    assert.deepEqual(fs.readFileSync(file), before);
    assert.equal(rowsIn(file), 1);
});

test('failures: an unknown attached name, an unopenable destination, a step SQLite refuses', () => {
    const db = source();
    const dir = scratchDir();
    assert.throws(() => db.backup(db, 'nowhere', path.join(dir, 'x.db'), true),
        (error) => error instanceof SqliteError && error.code === 'SQLITE_ERROR' && error.message === 'unknown database nowhere');
    assert.throws(() => db.backup(db, 'main', dir, true),
        (error) => error instanceof SqliteError && error.code === 'SQLITE_CANTOPEN' && error.message === 'unable to open database file');
    // A WAL destination with another page size cannot take the pages: the step fails with the primary code.
    const wal = path.join(dir, 'wal.db');
    const destination = open(wal);
    destination.exec('PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; CREATE TABLE u (y)');
    destination.close();
    const backup = db.backup(db, 'main', wal, false);
    assert.throws(() => backup.transfer(-1), (error) => error instanceof SqliteError && error.code === 'SQLITE_READONLY'
        && error.message === 'attempt to write a readonly database');
    assert.equal(backup.close(), backup);
});

test('backup gates: the source must be open and not busy; iterators do not matter', () => {
    const db = source();
    const dir = scratchDir();
    const iterator = prepare(db, 'SELECT x FROM t').iterate();
    iterator.next();
    const backup = db.backup(db, 'main', path.join(dir, 'iterating.db'), true);
    assert.equal(backup.transfer(-1).remainingPages, 0);
    backup.close();
    iterator.return();
    let inner = null;
    const logged = open(':memory:', { verbose: () => {
        try { logged.backup(logged, 'main', path.join(dir, 'busy.db'), true); } catch (error) { inner = error; }
    } });
    logged.exec('SELECT 1');
    assert.equal(inner.message, 'This database connection is busy executing a query');
    db.close();
    assert.throws(() => db.backup(db, 'main', path.join(dir, 'closed.db'), true), notOpen);
});

test('a backup or statement keeps its source database alive', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const file = path.join(scratchDir(), 'alive.db');
    // The host may pass any object as the "database" argument: the native database is kept all the same.
    const [backup, statement] = (() => {
        const db = source();
        return [db.backup({ host: true }, 'main', file, false), db.prepare('SELECT count(*) FROM t', {}, false, false)];
    })();
    for (let round = 0; round < 10; round++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(statement.pluck().get(), 8);
    assert.equal(backup.transfer(-1).remainingPages, 0);
    backup.close();
    assert.equal(rowsIn(file), 8);
});
