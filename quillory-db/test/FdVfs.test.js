'use strict';
// Databases opened from two descriptors: validation, journal modes, what needs paths, deleted files, and
// locking between connections of this process and with another process that uses SQLite's ordinary locks.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { open, prepare } = require('./host');
const { scratchDir } = require('./support');

const peerScript = path.join(__dirname, 'lockPeer.js');
const deletedMessage = 'The database file or its journal file was deleted or replaced while the database was open (the database must be reopened)';

// A database file and its journal, opened by the test with the given modes; `fds` are closed at exit.
function files(dir, stem = 'db', modes = ['r+', 'r+']) {
    const file = path.join(dir, stem);
    const journal = `${file}-journal`;
    for (const name of [file, journal]) {
        if (!fs.existsSync(name)) fs.writeFileSync(name, '');
    }
    const fd = fs.openSync(file, modes[0]);
    const journalFd = fs.openSync(journal, modes[1]);
    return { file, journal, fd, journalFd };
}

function openFd(pair, options = {}) {
    return open(pair.file, { timeout: 0, ...options, fd: pair.fd, journalFd: pair.journalFd });
}

function value(db, sql) {
    return prepare(db, sql).pluck().get();
}

// The locks the kernel holds on a file, from /proc/locks: kind (OFDLCK or POSIX), type and byte range.
function locksOn(file) {
    const { ino } = fs.statSync(file);
    return fs.readFileSync('/proc/locks', 'utf8').split('\n')
        .map((line) => line.trim().split(/\s+/))
        .filter((fields) => fields.length >= 8 && fields[5].endsWith(`:${ino}`))
        .map(([, kind, , type, , , start, end]) => `${kind} ${type} ${start}-${end}`)
        .sort();
}
const sharedRead = 'OFDLCK READ 1073741826-1073742335';

function startPeer(file, timeout = 0) {
    const child = spawn(process.execPath, [peerScript, file, String(timeout)], { stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(line));
    const next = () => new Promise((resolve) => waiting.push(resolve));
    return {
        next,
        send(line) {
            child.stdin.write(`${line}\n`);
            return next();
        },
        async close() {
            child.stdin.end();
            await once(child, 'exit');
        },
    };
}

test('validation: every unusable pair of descriptors is refused with its message, in order', () => {
    const dir = scratchDir();
    const file = path.join(dir, 'db');
    const journal = path.join(dir, 'db-journal');
    fs.writeFileSync(file, '');
    fs.writeFileSync(journal, '');
    const fds = {
        rw: fs.openSync(file, 'r+'),
        ro: fs.openSync(file, 'r'),
        wo: fs.openSync(file, 'w'),
        append: fs.openSync(file, 'a+'),
        jrw: fs.openSync(journal, 'r+'),
        jrw2: fs.openSync(journal, 'r+'),
        jro: fs.openSync(journal, 'r'),
        jwo: fs.openSync(journal, 'w'),
        jappend: fs.openSync(journal, 'a+'),
        dir: fs.openSync(dir, 'r'),
    };
    const closed = 999999;
    const gone = path.join(dir, 'gone');
    fs.writeFileSync(gone, '');
    fds.gone = fs.openSync(gone, 'r+');
    fs.unlinkSync(gone);
    const goneJournal = path.join(dir, 'gone-journal');
    fs.writeFileSync(goneJournal, '');
    fds.jgone = fs.openSync(goneJournal, 'r+');
    fs.unlinkSync(goneJournal);

    const cannot = 'Cannot open database because the';
    const rows = [
        [closed, fds.jrw, false, `${cannot} database file descriptor is not open`],
        [fds.dir, fds.jrw, false, `${cannot} database file descriptor does not refer to a regular file`],
        [fds.wo, fds.jrw, true, `${cannot} database file descriptor was not opened for reading`],
        [fds.wo, fds.jrw, false, `${cannot} database file descriptor was not opened for reading`],
        [fds.ro, fds.jrw, false, `${cannot} database file descriptor was not opened for writing (use the "readonly" option)`],
        [fds.append, fds.jrw, true, `${cannot} database file descriptor was opened in append mode`],
        [fds.append, fds.jrw, false, `${cannot} database file descriptor was opened in append mode`],
        [fds.gone, fds.jrw, false, `${cannot} database file has been deleted`],
        [fds.rw, closed, false, `${cannot} journal file descriptor is not open`],
        [fds.rw, fds.dir, false, `${cannot} journal file descriptor does not refer to a regular file`],
        [fds.rw, fds.jwo, false, `${cannot} journal file descriptor was not opened for reading`],
        [fds.rw, fds.jro, false, `${cannot} journal file descriptor was not opened for writing (use the "readonly" option)`],
        [fds.rw, fds.jappend, false, `${cannot} journal file descriptor was opened in append mode`],
        [fds.rw, fds.jgone, false, `${cannot} journal file has been deleted`],
        [fds.rw, fds.rw, false, `${cannot} database and journal file descriptors refer to the same file`],
        [fds.rw, fds.ro, true, `${cannot} database and journal file descriptors refer to the same file`],
        // The database's checks come first.
        [fds.wo, closed, false, `${cannot} database file descriptor was not opened for reading`],
    ];
    for (const [fd, journalFd, readonly, message] of rows) {
        assert.throws(() => open(file, { fd, journalFd, readonly }), { name: 'TypeError', message }, message);
    }
    // Read-only descriptors are fine for a read-only connection; an empty file becomes a new database.
    open(file, { fd: fds.ro, journalFd: fds.jro, readonly: true }).close();
    const db = open(file, { fd: fds.rw, journalFd: fds.jrw });
    db.exec('CREATE TABLE t (x)');
    db.close();
    // A database in WAL mode is refused before SQLite is called.
    const wal = path.join(dir, 'wal');
    const byPath = open(wal);
    byPath.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
    byPath.close();
    assert.throws(() => open(wal, { fd: fs.openSync(wal, 'r+'), journalFd: fds.jrw2 }),
        { name: 'TypeError', message: 'Cannot open database from a file descriptor because it is in WAL mode' });
    for (const fd of Object.values(fds)) fs.closeSync(fd);
});

test('reads and writes in DELETE, TRUNCATE and PERSIST modes; the host may close its descriptors at once', () => {
    const dir = scratchDir();
    const pair = files(dir);
    const db = openFd(pair);
    fs.closeSync(pair.fd);
    fs.closeSync(pair.journalFd);
    assert.equal(value(db, 'PRAGMA journal_mode'), 'delete');
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1)');
    for (const [mode, journalEmpty] of [['TRUNCATE', true], ['PERSIST', false], ['DELETE', true]]) {
        assert.equal(value(db, `PRAGMA journal_mode = ${mode}`), mode.toLowerCase());
        db.exec(`BEGIN; INSERT INTO t VALUES ('${mode}'); COMMIT`);
        assert.equal(fs.statSync(pair.journal).size === 0, journalEmpty, mode);
        // A rollback is undone from the journal.
        db.exec("BEGIN; DELETE FROM t; INSERT INTO t VALUES ('rolled back'); ROLLBACK");
    }
    for (const setting of ['WAL', 'wal', 'Wal']) {
        assert.throws(() => db.exec(`PRAGMA journal_mode = ${setting}`),
            { code: 'SQLITE_ERROR', message: 'journal_mode WAL is not supported for databases opened from file descriptors' });
    }
    // Fresh descriptors each time: each file system's view of the file is the same.
    assert.deepEqual(prepare(db, 'SELECT x FROM t').pluck().all(), [1, 'TRUNCATE', 'PERSIST', 'DELETE']);
    db.close();
    const byPath = open(pair.file, { readonly: true });
    assert.deepEqual(prepare(byPath, 'SELECT x FROM t').pluck().all(), [1, 'TRUNCATE', 'PERSIST', 'DELETE']);
    assert.equal(value(byPath, 'PRAGMA integrity_check'), 'ok');
    byPath.close();
    assert.deepEqual(locksOn(pair.file), []);
});

test('what needs a path of its own: attached databases, multi-database transactions, backups, names', async () => {
    const dir = scratchDir();
    const pair = files(dir);
    const db = openFd(pair);
    db.exec(`CREATE TABLE t (x); ATTACH '${path.join(dir, 'other.db')}' AS other; CREATE TABLE other.u (y);
             INSERT INTO other.u VALUES (1)`);
    assert.equal(value(db, 'SELECT y FROM other.u'), 1);
    assert.throws(() => db.exec('BEGIN; INSERT INTO t VALUES (1); INSERT INTO other.u VALUES (2); COMMIT'),
        { code: 'SQLITE_CANTOPEN', message: 'Transactions that write to multiple databases are not supported by databases opened from file descriptors' });
    if (db.inTransaction) db.exec('ROLLBACK');
    // A later, unrelated failure never shows the recorded message.
    assert.throws(() => db.exec('SELECT * FROM missing'), { message: 'no such table: missing' });
    const copy = path.join(dir, 'copy.db');
    const backup = db.backup(db, 'main', copy, false);
    assert.equal(backup.transfer(-1).remainingPages, 0);
    backup.close();
    assert.equal(value(db, 'SELECT count(*) FROM t'), 0);
    // A second connection to the same database with another journal file is refused.
    const otherJournal = fs.openSync(path.join(dir, 'elsewhere-journal'), 'w+');
    assert.throws(() => open(pair.file, { fd: pair.fd, journalFd: otherJournal }),
        { code: 'SQLITE_CANTOPEN', message: 'Cannot open database because a different journal file is already being used for this database' });
    db.close();

    // The main file's name carries the descriptor and a per-process sequence number, starting at 0.
    const child = spawnSync(process.execPath, [peerScript, '--names', dir], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    const [first, second] = JSON.parse(child.stdout);
    assert.equal(first.file, `fd:${first.fd}:0`);
    assert.equal(second.file, `fd:${second.fd}:1`);
});

test('a transaction cut short by the end of its process is rolled back from the journal descriptor', () => {
    const dir = scratchDir();
    const pair = files(dir);
    const db = openFd(pair);
    db.exec(`CREATE TABLE t (x);
             WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
             INSERT INTO t SELECT printf('%.500c', 'x') FROM n`);
    db.close();
    const child = spawnSync(process.execPath, [peerScript, '--crash', pair.file], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.ok(fs.statSync(pair.journal).size > 0, 'the journal is hot');
    const reopened = openFd(pair);
    assert.deepEqual(prepare(reopened, 'SELECT count(*) AS n, count(DISTINCT x) AS kinds FROM t').get(), { n: 200, kinds: 1 });
    assert.equal(value(reopened, 'PRAGMA integrity_check'), 'ok');
    assert.equal(fs.statSync(pair.journal).size, 0);
    reopened.close();
});

test('a database deleted while the connection is idle must be reopened, and no lock stays behind', () => {
    const dir = scratchDir();
    const pair = files(dir);
    const db = openFd(pair);
    db.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1)');
    const held = fs.openSync(pair.file, 'r'); // keeps the inode findable for /proc/locks
    const heldPath = `/proc/self/fd/${held}`;
    fs.unlinkSync(pair.file);
    for (let attempt = 0; attempt < 2; attempt++) {
        assert.throws(() => value(db, 'SELECT count(*) FROM t'), { code: 'SQLITE_CANTOPEN', message: deletedMessage });
        assert.deepEqual(locksOn(heldPath), []);
    }
    db.close();
    fs.closeSync(held);
});

test('connections of one process share the file\'s locks by the rules of SQLite', () => {
    const dir = scratchDir();
    const pair = files(dir);
    const a = openFd(pair);
    const b = openFd(pair);
    a.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)');
    // Both read at once; one read lock of the process serves both, and stays while either reads.
    const readA = prepare(a, 'SELECT x FROM t').iterate();
    const readB = prepare(b, 'SELECT x FROM t').iterate();
    readA.next();
    readB.next();
    assert.deepEqual(locksOn(pair.file), [sharedRead]);
    readA.return();
    assert.deepEqual(locksOn(pair.file), [sharedRead]);
    readB.return();
    assert.deepEqual(locksOn(pair.file), []);

    // One writer at a time; a writer waits for the other connection's reader before it commits, and new
    // readers wait meanwhile.
    a.exec('BEGIN IMMEDIATE');
    assert.throws(() => b.exec('BEGIN IMMEDIATE'), { code: 'SQLITE_BUSY' });
    const reader = prepare(b, 'SELECT x FROM t').iterate();
    reader.next();
    a.exec('INSERT INTO t VALUES (4)');
    assert.throws(() => a.exec('COMMIT'), { code: 'SQLITE_BUSY' });
    const c = openFd(pair);
    assert.throws(() => value(c, 'SELECT count(*) FROM t'), { code: 'SQLITE_BUSY' });
    reader.return();
    a.exec('COMMIT');
    assert.equal(value(c, 'SELECT count(*) FROM t'), 4);

    // Closing one connection while another holds a lock keeps that lock.
    b.exec('BEGIN; SELECT count(*) FROM t');
    a.close();
    c.close();
    assert.deepEqual(locksOn(pair.file), [sharedRead]);
    b.exec('COMMIT');
    assert.deepEqual(locksOn(pair.file), []);
    b.close();
});

test('a connection closed while another holds a lock on the file gives its descriptors back at once', () => {
    const dir = scratchDir();
    const pair = files(dir);
    const holder = openFd(pair);
    holder.exec('CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)');
    const reading = prepare(holder, 'SELECT x FROM t').iterate();
    reading.next();
    const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
    const before = openDescriptors();
    for (let cycle = 0; cycle < 1000; cycle++) {
        const db = openFd(pair);
        assert.equal(value(db, 'SELECT count(*) FROM t'), 2);
        db.close();
    }
    assert.ok(openDescriptors() <= before + 2, `${before} descriptors before, ${openDescriptors()} after`);
    // The reader's lock is still there, and still excludes a writer.
    assert.deepEqual(locksOn(pair.file), [sharedRead]);
    const writer = openFd(pair);
    assert.throws(() => writer.exec('INSERT INTO t VALUES (3)'), { code: 'SQLITE_BUSY' });
    reading.return();
    writer.exec('INSERT INTO t VALUES (3)');
    writer.close();
    holder.close();
});

test('a read-only connection first, a read-write one second: the second can still write', () => {
    const dir = scratchDir();
    const setup = files(dir);
    openFd(setup).exec('CREATE TABLE t (x); INSERT INTO t VALUES (0)');
    const reading = files(dir, 'db', ['r', 'r']);
    const reader = openFd(reading, { readonly: true });
    const iterator = prepare(reader, 'SELECT * FROM t').iterate();
    iterator.next(); // a read lock is held while the second connection arrives
    const writing = files(dir);
    const writer = openFd(writing);
    assert.throws(() => writer.exec('INSERT INTO t VALUES (1)'), { code: 'SQLITE_BUSY' });
    iterator.return();
    writer.exec('INSERT INTO t VALUES (1)');
    assert.equal(value(reader, 'SELECT count(*) FROM t'), 2);
    reader.close();
    writer.close();
    assert.deepEqual(locksOn(setup.file), []);
});

test('another process that uses ordinary locks and this file system exclude each other', async () => {
    const dir = scratchDir();
    const pair = files(dir);
    const db = openFd(pair);
    db.exec('CREATE TABLE t (who, n)');
    const peer = startPeer(pair.file);
    try {
        assert.equal(await peer.send('get PRAGMA journal_mode = TRUNCATE'), 'ok "truncate"');
        // The peer writes: this connection is kept out, at once or after its busy timeout retried.
        assert.equal(await peer.send('hold 300 BEGIN EXCLUSIVE; INSERT INTO t VALUES (\'peer\', 1)'), 'ok null');
        assert.throws(() => db.exec("INSERT INTO t VALUES ('fd', 1)"), { code: 'SQLITE_BUSY' });
        const patient = openFd(pair, { timeout: 10000 });
        patient.exec("INSERT INTO t VALUES ('fd', 2)");
        assert.equal(await peer.next(), 'ok null');
        assert.deepEqual(prepare(patient, 'SELECT who FROM t ORDER BY rowid').pluck().all(), ['peer', 'fd']);
        patient.close();

        // This connection writes: the peer is kept out.
        db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('fd', 3)");
        assert.match(await peer.send("exec INSERT INTO t VALUES ('peer', 2)"), /^error SQLITE_BUSY /);
        db.exec('COMMIT');

        // Both write in turn.
        for (let round = 0; round < 20; round++) {
            db.exec(`INSERT INTO t VALUES ('fd', ${10 + round})`);
            assert.equal(await peer.send(`exec INSERT INTO t VALUES ('peer', ${10 + round})`), 'ok null');
        }
        assert.equal(await peer.send('get PRAGMA integrity_check'), 'ok "ok"');
        assert.equal(value(db, 'PRAGMA integrity_check'), 'ok');
        assert.equal(value(db, 'SELECT count(*) FROM t'), 43);
    } finally {
        await peer.close();
        db.close();
    }
});

test('in one process, a connection by path and one by descriptors exclude each other', async () => {
    const dir = scratchDir();
    const pair = files(dir);
    const byFd = openFd(pair);
    byFd.exec('CREATE TABLE t (x)');
    const byPath = open(pair.file, { timeout: 0 });
    byPath.exec('PRAGMA journal_mode = TRUNCATE; BEGIN IMMEDIATE');
    assert.throws(() => byFd.exec('BEGIN IMMEDIATE'), { code: 'SQLITE_BUSY' });
    byPath.exec('COMMIT');
    byFd.exec('BEGIN IMMEDIATE');
    assert.throws(() => byPath.exec('BEGIN IMMEDIATE'), { code: 'SQLITE_BUSY' });
    // The path connection reads and closes while the descriptor connection holds its write lock. Locks of
    // the whole process would be dropped by that close; these are not, and another process stays out.
    assert.equal(value(byPath, 'SELECT count(*) FROM t'), 0);
    byPath.close();
    assert.ok(locksOn(pair.file).includes('OFDLCK WRITE 1073741825-1073741825'));
    const peer = startPeer(pair.file);
    try {
        assert.equal(await peer.send('get PRAGMA journal_mode = TRUNCATE'), 'ok "truncate"');
        assert.match(await peer.send('exec BEGIN IMMEDIATE'), /^error SQLITE_BUSY /);
        byFd.exec('INSERT INTO t VALUES (1); COMMIT');
        assert.equal(await peer.send('exec BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT'), 'ok null');
    } finally {
        await peer.close();
    }
    assert.equal(value(byFd, 'SELECT count(*) FROM t'), 2);
    assert.equal(value(byFd, 'PRAGMA integrity_check'), 'ok');
    byFd.close();
});
