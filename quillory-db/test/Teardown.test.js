'use strict';
// A statement stepping when its environment goes: a worker terminated in a long query ends, and a
// process exiting with such a worker still stepping exits.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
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
