'use strict';
// Ends environments while they use the module, and counts what the process does then. Each trial is a
// process of its own: its main thread starts a chain of DEPTH workers, the last of which repeats one
// activity of the module for ever; DELAY milliseconds after that worker has started, the environment
// goes by one of the modes below. A trial that aborts (a fatal error, a signal) or that outlives its
// time (the teardown waits on a statement that never ends) is counted.
//   node teardownSweep.js [TRIALS] [SEED] [MODES] [ACTIVITIES] [JOBS]
//       random trials, JOBS at a time (default 3); MODES and ACTIVITIES are comma-separated lists
//       (default all); prints a table of outcomes and a JSON summary
//   node teardownSweep.js trial ACTIVITY MODE DEPTH DELAY
//       one trial (the sweep runs these)
// QUILLORY_BUILD_DIR names the build whose module is swept; QUILLORY_SWEEP_MB the size of the
// databases that are serialized, opened from a buffer and backed up (default 200).
const workers = require('node:worker_threads');
const path = require('node:path');

// Saved before the module is loaded, for the mode that goes around what the module wraps.
const savedTerminate = workers.Worker.prototype.terminate;

const megabytes = Number(process.env.QUILLORY_SWEEP_MB ?? 200);
const hangSeconds = 60;

// Counts for ever once it has started: only an interrupt ends it.
const endless = 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ';

// The modes by which the activity's environment goes.
//   terminate        the main thread terminates the first worker of the chain
//   exit             the main thread calls process.exit()
//   parent           the activity's parent worker calls process.exit() (depth 2 and more)
//   terminateSaved   terminate as Worker.prototype.terminate was before the module was loaded
//   exitBare         process.exit() after process.removeAllListeners('exit')
const modes = ['terminate', 'exit', 'parent', 'terminateSaved', 'exitBare'];

function filledDatabase(host) {
    const db = host.open();
    db.exec(`CREATE TABLE t (b BLOB); ${endless.replace('FROM r)', `FROM r WHERE n < ${megabytes})`)}
             INSERT INTO t SELECT randomblob(1048576) FROM r`);
    return db;
}

// Each activity sets itself up, calls ready(), and then runs until its environment goes. Each call of
// the module follows a long native call (`stall`, a serialization) within the same expression, with no
// JavaScript function entered between them where a termination could take effect: the call then
// runs in an environment that is already going.
function staller(host) {
    const big = filledDatabase(host);
    return () => big.serialize('main');
}

function scratchFile() {
    const file = path.join(require('node:os').tmpdir(), `quillory-db-sweep-${process.pid}-${workers.threadId}.db`);
    process.on('exit', () => require('node:fs').rmSync(file, { force: true }));
    return file;
}

// A query of a few hundred thousand rows through a function, aggregate or table named `name`.
const counted = (expression) => `${endless.replace('FROM r)', 'FROM r WHERE n < 300000)')}SELECT ${expression} FROM r`;

const activities = {
    openBuffer(host, ready) {
        const db = filledDatabase(host);
        ready();
        for (;;) {
            const copy = new host.native.Database(':memory:', ':memory:', true, false, false, 5000, null,
                db.serialize('main'), null, null);
            host.prepare(copy, 'SELECT count(*) AS n FROM t').get();
            copy.close();
        }
    },
    open(host, ready) {
        const stall = staller(host);
        const file = scratchFile();
        ready();
        for (;;) {
            const db = new host.native.Database((stall(), file), file, false, false, false, 5000, null, null, null, null);
            db.exec('CREATE TABLE IF NOT EXISTS t (x)');
            db.close();
        }
    },
    // Opens a file that does not exist: the constructor throws through the host's error class.
    openFailing(host, ready) {
        ready();
        for (;;) {
            try {
                host.open('/nonexistent/quillory-db-sweep.db', { fileMustExist: true });
            } catch {
                // expected
            }
        }
    },
    prepare(host, ready) {
        const stall = staller(host);
        const db = host.open();
        const numbers = Array.from({ length: 800000 }, (_, index) => index).join(',');
        const sql = `SELECT 1 WHERE 1 IN (${numbers})`; // about 6 MB
        ready();
        for (;;) db.prepare((stall(), sql), db, false, false);
    },
    run(host, ready) {
        const stall = staller(host);
        const db = host.open();
        db.exec('CREATE TABLE t (x)');
        const insert = host.prepare(db, 'INSERT INTO t VALUES (?)');
        const remove = host.prepare(db, 'DELETE FROM t');
        const value = 'x'.repeat(64 << 20);
        ready();
        for (;;) {
            insert.run((stall(), value));
            remove.run();
        }
    },
    // Steps a query that never ends: only an interrupt ends this worker.
    get(host, ready) {
        const statement = host.prepare(host.open(), `${endless}SELECT count(*) FROM r WHERE ? IS NOT NULL`);
        ready();
        statement.get(1);
    },
    all(host, ready) {
        const stall = staller(host);
        const statement = host.prepare(host.open(), `${counted('n')} WHERE ? IS NOT NULL`);
        ready();
        for (;;) statement.all((stall(), 1));
    },
    iterate(host, ready) {
        const stall = staller(host);
        const statement = host.prepare(host.open(), `${counted('n')} WHERE ? IS NOT NULL`);
        ready();
        for (;;) {
            for (const row of statement.iterate((stall(), 1))) void row;
        }
    },
    serialize(host, ready) {
        const db = filledDatabase(host);
        ready();
        for (;;) db.serialize('main');
    },
    backup(host, ready) {
        const db = filledDatabase(host);
        const file = scratchFile();
        ready();
        for (;;) {
            const backup = db.backup(db, 'main', (db.serialize('main'), file), false);
            backup.transfer(-1);
            backup.close();
        }
    },
    function(host, ready) {
        const stall = staller(host);
        ready();
        for (;;) {
            const db = host.open();
            db.function((stall(), (n) => n * 2), 'twice', 1, 0, true, false);
            host.prepare(db, counted('count(twice(n))')).get();
            db.close();
        }
    },
    aggregate(host, ready) {
        const stall = staller(host);
        ready();
        for (;;) {
            const db = host.open();
            db.aggregate((stall(), 0), (total, n) => total + n, null, null, 'total_of', 1, 0, false, false);
            host.prepare(db, counted('total_of(n)')).get();
            db.close();
        }
    },
    table(host, ready) {
        const stall = staller(host);
        const factory = () => ['CREATE TABLE x(value)', function* () {
            for (let value = 0; value < 300000; value++) yield [value];
        }, [], 0, false];
        ready();
        for (;;) {
            const db = host.open();
            db.table((stall(), factory), 'counting', true);
            host.prepare(db, 'SELECT count(*) FROM counting').get();
            db.close();
        }
    },
};

function startWorker(data) {
    return new workers.Worker(__filename, { workerData: data });
}

// A worker of the chain: the last one runs the activity, the others start the next and pass its
// "ready" up; the one above the activity exits by itself in the parent mode.
function workerMain() {
    const { activity, mode, depth, delay } = workers.workerData;
    const host = require('../test/host');
    if (depth === 1) {
        activities[activity](host, () => workers.parentPort.postMessage('ready'));
        return;
    }
    const next = startWorker({ activity, mode, depth: depth - 1, delay });
    next.once('message', (news) => {
        workers.parentPort.postMessage(news);
        if (mode === 'parent' && depth === 2) setTimeout(() => process.exit(0), delay);
    });
}

function trialMain(activity, mode, depth, delay) {
    const wrappedTerminate = (require('../test/host'), workers.Worker.prototype.terminate);
    const first = startWorker({ activity, mode, depth, delay });
    first.once('error', (error) => process.stdout.write(`worker error ${error.message}\n`));
    first.once('exit', (code) => process.stdout.write(`worker exited ${code}\n`));
    first.once('message', () => {
        setTimeout(() => {
            switch (mode) {
                case 'terminate':
                case 'terminateSaved':
                    (mode === 'terminate' ? wrappedTerminate : savedTerminate).call(first);
                    break;
                case 'exitBare':
                    process.removeAllListeners('exit');
                    process.exit(0);
                    break;
                case 'exit':
                    process.exit(0);
                    break;
                default: // parent: the worker above the activity exits by itself
            }
        }, mode === 'parent' ? 0 : delay);
    });
}

// ---- The sweep ----

function random(seed) {
    let state = seed >>> 0;
    return () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

function runTrial(trial) {
    const { spawn } = require('node:child_process');
    return new Promise((resolve) => {
        const args = [__filename, 'trial', trial.activity, trial.mode, String(trial.depth), String(trial.delay)];
        const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
        let stderr = '';
        let hung = false;
        child.stdout.resume();
        child.stderr.on('data', (chunk) => { stderr += chunk; });
        const timer = setTimeout(() => {
            hung = true;
            process.kill(-child.pid, 'SIGKILL');
        }, hangSeconds * 1000);
        child.once('close', (status, signal) => {
            clearTimeout(timer);
            const fatal = /FATAL ERROR[^\n]*/.exec(stderr)?.[0];
            const outcome = hung ? 'hang'
                : fatal || signal || status === 134 ? 'abort'
                    : status !== 0 ? 'failed' : 'ok';
            resolve({ ...trial, outcome, status, signal, fatal, stderr: outcome === 'ok' ? undefined : stderr.slice(-400) });
        });
    });
}

async function sweep(trials, seed, modeList, activityList, jobs) {
    const draw = random(seed);
    const pick = (list) => list[Math.floor(draw() * list.length)];
    const plan = [];
    while (plan.length < trials) {
        const mode = pick(modeList);
        const depth = 1 + Math.floor(draw() * 3);
        const trial = { activity: pick(activityList), mode, depth, delay: Math.round(50 + draw() * 1950) };
        if (mode === 'parent' && depth === 1) continue;
        plan.push(trial);
    }
    const results = [];
    let next = 0;
    async function lane() {
        while (next < plan.length) {
            const result = await runTrial(plan[next++]);
            results.push(result);
            if (result.outcome !== 'ok') {
                process.stderr.write(`${result.outcome}: ${JSON.stringify(result)}\n`);
            }
        }
    }
    await Promise.all(Array.from({ length: jobs }, lane));
    const rows = new Map();
    for (const { activity, mode, outcome } of results) {
        const key = `${activity} ${mode}`;
        const row = rows.get(key) ?? { trials: 0, ok: 0, abort: 0, hang: 0, failed: 0 };
        row.trials++;
        row[outcome]++;
        rows.set(key, row);
    }
    for (const [key, row] of [...rows].sort()) {
        process.stdout.write(`${key.padEnd(26)} ${JSON.stringify(row)}\n`);
    }
    const total = (outcome) => results.filter((result) => result.outcome === outcome).length;
    process.stdout.write(`${JSON.stringify({ trials: results.length, aborts: total('abort'), hangs: total('hang'),
        failed: total('failed'), seed })}\n`);
}

if (!workers.isMainThread) {
    workerMain();
} else if (process.argv[2] === 'trial') {
    const [, , , activity, mode, depth, delay] = process.argv;
    trialMain(activity, mode, Number(depth), Number(delay));
} else {
    const [, , trials = '60', seed = '1', modeArgument, activityArgument, jobs = '3'] = process.argv;
    const modeList = modeArgument ? modeArgument.split(',') : modes;
    const activityList = activityArgument ? activityArgument.split(',') : Object.keys(activities);
    sweep(Number(trials), Number(seed), modeList, activityList, Number(jobs));
}
