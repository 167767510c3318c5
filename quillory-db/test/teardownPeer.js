'use strict';
// The processes and workers of Teardown.test.js. `node teardownPeer.js CASE` runs the main thread of
// one case; the workers it starts run this same file with a role in their workerData. The main thread
// writes what it saw to stdout, one line at a time.
const workers = require('node:worker_threads');
const { setTimeout: delay } = require('node:timers/promises');
const { native, open, prepare } = require('./host');

// Counts for ever once it has started: only an interrupt ends it.
const endless = 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE ? IS NOT NULL) SELECT count(*) FROM r';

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

const cases = {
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
    cases[process.argv[2]]?.();
} else {
    roles[workers.workerData.role]();
}
