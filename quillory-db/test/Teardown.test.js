'use strict';
// A statement of an environment that goes: a worker terminated in a long query or before its query
// has started ends, and a process exiting with such a worker exits.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');

const host = JSON.stringify(path.join(__dirname, 'host.js'));

// Each worker opens a database and steps a query that never ends by itself.
const script = `
    const { Worker } = require('node:worker_threads');
    require(${host});
    const source = \`
        const { parentPort } = require('node:worker_threads');
        const { open, prepare } = require(${JSON.stringify(host).slice(1, -1)});
        const statement = prepare(open(), 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r');
        parentPort.postMessage('stepping');
        statement.get();
    \`;
    async function steppingWorker() {
        const worker = new Worker(source, { eval: true });
        await new Promise((resolve) => worker.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, 300));
        return worker;
    }
    (async () => {
        const code = await (await steppingWorker()).terminate();
        process.stdout.write('terminated ' + code + '\\n');
        await steppingWorker();
        process.exit(0);
    })();
`;

test('a worker stepping a long query is terminated, and the process exits past another', () => {
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(result.signal, null, 'the process hung and was killed');
    assert.deepEqual([result.status, result.stdout], [0, 'terminated 1\n'], result.stderr);
});

// The cases of teardownPeer.js, each in a process of its own that is killed if it outlives its time.
// A statement that has not started yet when its worker goes, and a statement of a worker that the
// terminated one started, must end the teardown as one already stepping does.
const peer = path.join(__dirname, 'teardownPeer.js');

// The peer leads a process group of its own, so that what it started (a rerun under the sanitizer
// runtime) is killed with it.
// Also returns when (process.hrtime) the peer's output first held "exiting".
async function runPeer(name, milliseconds, ...args) {
    const child = spawn(process.execPath, [peer, name, ...args], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    let closed = false;
    let exiting;
    child.stdout.on('data', (chunk) => {
        stdout += chunk;
        if (exiting === undefined && stdout.includes('exiting')) exiting = process.hrtime.bigint();
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    let timer;
    try {
        const ended = new Promise((resolve) => child.once('close', (status, signal) => {
            closed = true;
            resolve({ status, signal });
        }));
        const late = new Promise((resolve) => { timer = setTimeout(resolve, milliseconds, 'hung'); });
        const outcome = await Promise.race([ended, late]);
        return { outcome, stdout, stderr, exiting };
    } finally {
        clearTimeout(timer);
        if (!closed) {
            process.kill(-child.pid, 'SIGKILL');
            child.stdout.destroy();
            child.stderr.destroy();
        }
    }
}

const cases = [
    { name: 'a worker terminated while it binds a 64 MB string before an endless query ends', peer: 'terminateWhileBinding', stdout: 'terminated 1\n' },
    { name: 'process.exit() while a worker binds a 64 MB string before an endless query exits', peer: 'exitWhileBinding', stdout: 'exiting\nexit handler read 42\n' },
    { name: 'a worker whose own worker steps an endless query is terminated, and the process ends', peer: 'terminateOuter', stdout: 'terminated 1\n' },
    { name: 'a worker whose own worker steps an endless query exits by itself, and the process ends', peer: 'outerExits', stdout: 'outer exited 0\n' },
    // A worker stopped just as it opens a database from an image must not end the process.
    { name: 'workers terminated as they open databases from images end, and the process with them', peer: 'terminateWhileOpeningImages', stdout: 'terminated 1 1 1 1 1 1 1 1\n' },
    { name: 'process.exit() while workers open databases from images exits', peer: 'exitWhileOpeningImages', stdout: 'exiting\n' },
    { name: 'workers whose own workers open databases from images exit by themselves, and the process ends', peer: 'outersExitWhileOpeningImages', stdout: 'outers exited 0 0 0 0 0 0 0 0\n' },
];

for (const row of cases) {
    test(row.name, { timeout: 150000 }, async () => {
        const { outcome, stdout, stderr } = await runPeer(row.peer, 120000);
        assert.notEqual(outcome, 'hung', `the process hung and was killed; it wrote ${JSON.stringify(stdout)}`);
        assert.deepEqual([outcome.status, outcome.signal, stdout], [0, null, row.stdout], stderr);
    });
}

// A worker whose read waits for a lock that another connection holds (its busy timeout 20 s) ends with
// its environment, as one stepping does: SQLite's own busy handler would sleep out the whole timeout,
// which no interrupt cuts short. Its end is timed in the peer, or from the peer's "exiting" to its end
// for the main thread's exit; the bound leaves a loaded machine and a sanitizer build their slowness.
const endBound = process.env.ASAN_OPTIONS ? 8000 : 3000;
const waits = [
    { way: 'terminate()', peer: 'terminateWhileWaiting', stdout: /^terminated 1 in ([\d.]+) ms\n$/ },
    { way: 'its parent worker\'s process.exit()', peer: 'outerExitsWhileWaiting', stdout: /^outer exited 0 in ([\d.]+) ms\n$/ },
    { way: 'the main thread\'s process.exit()', peer: 'exitWhileWaiting', stdout: /^exiting\n$/ },
];
const holders = [
    { holder: 'main', text: 'the main thread' },
    { holder: 'process', text: 'another process' },
    { holder: 'mainByPragma', text: 'the main thread, its timeout set by a pragma' },
];
// A statement that read the timeout through the table-valued pragma_busy_timeout has SQLite's handler
// put in place as it steps, and the wait comes after it, on the same connection: after it failed (the
// wait then that of a write prepared before it), or in the statement itself, at its commit.
const preludes = [
    { prelude: 'failedRead', holder: 'process',
      text: 'whose write waits for another process\'s lock after a read of pragma_busy_timeout failed as it ran' },
    { prelude: 'refusedWrite', holder: 'process',
      text: 'whose write waits for another process\'s lock after a write from pragma_busy_timeout was refused' },
    { prelude: 'writeOfTimeout', holder: 'processReading',
      text: 'whose write from pragma_busy_timeout waits to commit while another process reads' },
];
async function endsWithin(name, expected, ...args) {
    const { outcome, stdout, stderr, exiting } = await runPeer(name, 120000, ...args);
    const ended = process.hrtime.bigint();
    assert.notEqual(outcome, 'hung', `the process hung and was killed; it wrote ${JSON.stringify(stdout)}`);
    assert.deepEqual([outcome.status, outcome.signal], [0, null], stderr);
    const match = expected.exec(stdout);
    assert.ok(match, `it wrote ${JSON.stringify(stdout)}; ${stderr}`);
    const milliseconds = match[1] !== undefined ? Number(match[1]) : Number(ended - exiting) / 1e6;
    assert.ok(milliseconds < endBound, `the end took ${milliseconds} ms`);
}
for (const { way, peer: name, stdout: expected } of waits) {
    for (const { holder, text } of holders) {
        test(`a worker waiting for a lock held by ${text} is ended at once by ${way}`, { timeout: 150000 },
            () => endsWithin(name, expected, holder));
    }
    for (const { prelude, holder, text } of preludes) {
        test(`a worker ${text} is ended at once by ${way}`, { timeout: 150000 },
            () => endsWithin(name, expected, holder, prelude));
    }
}
