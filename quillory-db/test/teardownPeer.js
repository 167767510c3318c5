'use strict';
// The processes and workers of Teardown.test.js. `node teardownPeer.js CASE` runs the main thread of
// one case; the workers it starts run this same file with a role in their workerData. The main thread
// writes what it saw to stdout, one line at a time.
const workers = require('node:worker_threads');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: delay } = require('node:timers/promises');
const { native, open, prepare } = require('./host');
const { scratchDir } = require('./support');

// Counts for ever once it has started: only an interrupt ends it.
const endless = 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE ? IS NOT NULL) SELECT count(*) FROM r';

// What a waiting worker runs before it waits, and the statement that waits, which it prepares first.
// Each statement reads the busy timeout through the table-valued pragma_busy_timeout, whose pragma
// SQLite prepares as the statement steps: a read that fails as it runs, a write that its key refuses,
// and a write that waits for its lock as it commits (the file's lock held by a reader then).
const preludes = {
    none: { waits: 'SELECT count(*) FROM t' },
    failedRead: { waits: 'INSERT INTO t VALUES (2)', fails: "SELECT json(timeout || '{') FROM pragma_busy_timeout" },
    refusedWrite: {
        waits: 'INSERT INTO t VALUES (2)',
        fails: "INSERT INTO settings SELECT 'busy', timeout FROM pragma_busy_timeout",
    },
    writeOfTimeout: { waits: 'INSERT INTO t SELECT timeout FROM pragma_busy_timeout' },
};

function start(role, data = {}) {
    return new workers.Worker(__filename, { workerData: { role, ...data } });
}

// Each of a few workers is stopped a different while after it has started, so that some are
// stopped as they serialize, whatever the speed of the machine.
const delays = [5, 15, 30, 50, 75, 105, 140, 180];

function message(worker) {
    return new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
    });
}

const roles = {
    // Binds a 64 MB string, then steps the endless query. The binding is timed once beforehand and
    // the time handed up, so that the main thread can end this worker well inside the binding, before
    // the statement has started, however busy the machine is.
    binding() {
        const value = 'x'.repeat(64 << 20);
        const timed = prepare(open(), 'SELECT ? IS NULL');
        const started = process.hrtime.bigint();
        timed.get(value);
        const milliseconds = Number(process.hrtime.bigint() - started) / 1e6;
        const statement = prepare(open(), endless);
        workers.parentPort.postMessage({ binding: milliseconds });
        statement.get(value);
    },
    stepping() {
        const statement = prepare(open(), endless);
        workers.parentPort.postMessage({ stepping: true });
        statement.get(1);
    },
    // Opens copies of a 16 MB database for ever, each image going straight from "serialize" into the
    // constructor: a worker stopped while it serializes enters the constructor already stopping.
    openingImages() {
        const db = open();
        db.exec(`CREATE TABLE t (b BLOB);
                 WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 16)
                 INSERT INTO t SELECT randomblob(1 << 20) FROM r`);
        workers.parentPort.postMessage({ opening: true });
        for (;;) {
            new native.Database(':memory:', ':memory:', true, false, false, 5000, null, db.serialize('main'), null, null)
                .close();
        }
    },
    // Starts an opening worker of its own, and exits by itself a while after it has started.
    exitingOpeningOuter() {
        const inner = start('openingImages');
        inner.once('message', () => setTimeout(() => process.exit(0), workers.workerData.delay));
    },
    // Prepares the statement of its prelude (a read of the file without one), runs the prelude's
    // failing statement, says "ready", and on the word runs the first: by then another connection holds
    // the file's lock, and the statement waits in the busy handler for up to 20 s.
    waiting() {
        const { file, byPragma, prelude = 'none' } = workers.workerData;
        const db = open(file, { timeout: byPragma ? 100 : 20000 });
        if (byPragma) db.exec('PRAGMA busy_timeout = 20000');
        const { waits, fails } = preludes[prelude];
        const statement = prepare(db, waits);
        if (fails !== undefined) {
            let failed = false;
            try {
                prepare(db, fails).run();
            } catch {
                failed = true;
            }
            if (!failed) throw new Error(`the prelude ${JSON.stringify(fails)} did not fail`);
        }
        workers.parentPort.postMessage('ready');
        workers.parentPort.once('message', () => {
            workers.parentPort.postMessage('waiting');
            if (statement.reader) statement.get();
            else statement.run();
        });
    },
    // Starts a waiting worker of its own, passes the words between it and the main thread, and exits by
    // itself a while after its worker has started to wait, saying so first.
    exitingOuterOfWaiting() {
        const { file, byPragma, prelude } = workers.workerData;
        const inner = start('waiting', { file, byPragma, prelude });
        inner.on('message', (news) => {
            workers.parentPort.postMessage(news);
            if (news === 'waiting') {
                setTimeout(() => {
                    workers.parentPort.postMessage('exiting');
                    process.exit(0);
                }, 300);
            }
        });
        workers.parentPort.on('message', (word) => inner.postMessage(word));
    },
    // Starts a stepping worker of its own and passes its message up.
    outer() {
        const inner = start('stepping');
        inner.once('message', (news) => workers.parentPort.postMessage(news));
    },
    // The same, then exits by itself while its worker steps.
    exitingOuter() {
        const inner = start('stepping');
        inner.once('message', () => setTimeout(() => process.exit(0), 300));
    },
};

// A binding worker, resolved a quarter of its binding time after it has started to bind.
async function bindingWorker() {
    const worker = start('binding');
    const { binding } = await message(worker);
    await delay(binding / 4);
    return worker;
}

// A file with two tables, and a way to take its lock when the worker is ready: `holder` is "main" (a
// connection of this thread) or "process" (a connection of another process, lockPeer.js), and
// "mainByPragma" is "main" with the worker's timeout set by a pragma instead of the option. The lock
// is an exclusive one, except for "processReading": another process in the middle of a read, which
// lets a write begin but not commit.
async function lockedFile(holder) {
    const file = path.join(scratchDir(), 'locked.db');
    const db = open(file);
    db.exec(`CREATE TABLE t (x); INSERT INTO t VALUES (1);
             CREATE TABLE settings (k PRIMARY KEY, v); INSERT INTO settings VALUES ('busy', 0)`);
    if (!holder.startsWith('process')) return { file, lock: async () => db.exec('BEGIN EXCLUSIVE'), release() {} };
    db.close();
    const take = holder === 'processReading' ? 'BEGIN; SELECT count(*) FROM t' : 'BEGIN EXCLUSIVE';
    const peer = spawn(process.execPath, [path.join(__dirname, 'lockPeer.js'), file, '0'], { stdio: ['pipe', 'pipe', 'ignore'] });
    const answers = readline.createInterface({ input: peer.stdout })[Symbol.asyncIterator]();
    return {
        file,
        async lock() {
            peer.stdin.write(`exec ${take}\n`);
            const { value } = await answers.next();
            if (value !== 'ok null') throw new Error(`the lock peer answered ${value}`);
        },
        // The peer closes its database and ends when its input does.
        release: () => peer.stdin.end(),
    };
}

// The worker, its lock taken, resolved once it has waited in the busy handler for a while.
async function waitingWorker(holder, role, prelude) {
    const { file, lock, release } = await lockedFile(holder);
    const worker = start(role, { file, byPragma: holder === 'mainByPragma', prelude });
    const said = (word) => new Promise((resolve, reject) => {
        const heard = (news) => {
            if (news !== word) return;
            worker.off('message', heard);
            resolve();
        };
        worker.on('message', heard);
        worker.once('error', reject);
    });
    await said('ready');
    await lock();
    worker.postMessage('go');
    await said('waiting');
    return { worker, said, release };
}

const cases = {
    // The three ways a worker waiting for a lock is ended; each says how long its end took.
    async terminateWhileWaiting(holder, prelude) {
        const { worker, release } = await waitingWorker(holder, 'waiting', prelude);
        await delay(300);
        const started = process.hrtime.bigint();
        const code = await worker.terminate();
        process.stdout.write(`terminated ${code} in ${Number(process.hrtime.bigint() - started) / 1e6} ms\n`);
        release();
    },
    async outerExitsWhileWaiting(holder, prelude) {
        const { worker, said, release } = await waitingWorker(holder, 'exitingOuterOfWaiting', prelude);
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await said('exiting');
        const started = process.hrtime.bigint();
        const code = await exited;
        process.stdout.write(`outer exited ${code} in ${Number(process.hrtime.bigint() - started) / 1e6} ms\n`);
        release();
    },
    // The test times this one from its "exiting" to the end of the process.
    async exitWhileWaiting(holder, prelude) {
        await waitingWorker(holder, 'waiting', prelude);
        await delay(300);
        process.stdout.write('exiting\n');
        process.exit(0);
    },
    async terminateWhileOpeningImages() {
        const codes = [];
        for (const milliseconds of delays) {
            const worker = start('openingImages');
            await message(worker);
            await delay(milliseconds);
            codes.push(await worker.terminate());
        }
        process.stdout.write(`terminated ${codes.join(' ')}\n`);
    },
    async exitWhileOpeningImages() {
        const opening = delays.map(() => start('openingImages'));
        await Promise.all(opening.map(message));
        await delay(100);
        process.stdout.write('exiting\n');
        process.exit(0);
    },
    async outersExitWhileOpeningImages() {
        const outers = delays.map((milliseconds) => start('exitingOpeningOuter', { delay: milliseconds }));
        const codes = await Promise.all(outers.map((outer) => new Promise((resolve) => outer.once('exit', resolve))));
        process.stdout.write(`outers exited ${codes.join(' ')}\n`);
    },
    async terminateWhileBinding() {
        const code = await (await bindingWorker()).terminate();
        process.stdout.write(`terminated ${code}\n`);
    },
    // The main thread's own exit handlers still use its connections: only the others go.
    async exitWhileBinding() {
        const db = open();
        process.on('exit', () => process.stdout.write(`exit handler read ${prepare(db, 'SELECT 42 AS n').get().n}\n`));
        await bindingWorker();
        process.stdout.write('exiting\n');
        process.exit(0);
    },
    // The outer worker is terminated; Node ends the inner one itself. The process then ends by itself
    // when nothing is left running.
    async terminateOuter() {
        const outer = start('outer');
        await message(outer);
        await delay(300);
        const code = await outer.terminate();
        process.stdout.write(`terminated ${code}\n`);
    },
    async outerExits() {
        const outer = start('exitingOuter');
        const code = await new Promise((resolve) => outer.once('exit', resolve));
        process.stdout.write(`outer exited ${code}\n`);
    },
};

// Without a case (a test runner that takes every file of this folder for a test), it does nothing.
if (workers.isMainThread) {
    cases[process.argv[2]]?.(...process.argv.slice(3));
} else {
    roles[workers.workerData.role]();
}
