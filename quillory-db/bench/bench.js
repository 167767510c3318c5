'use strict';
// The JavaScript side of scripts/bench p5: one million inserts through one prepared statement in a
// transaction, then "all" and "iterate" over the million rows. Prints one JSON object of milliseconds,
// the best of ROUNDS runs of each phase.
//   node bench.js ours ROWS ROUNDS        quillory-db, through the test host's wrapper
//   node bench.js peer ROWS ROUNDS DIR    node-sqlite3 installed under DIR
//   node bench.js calls ROWS ROUNDS       the Node-API calls alone that each phase needs, without SQLite
const [, , who, rowsArgument = '1000000', roundsArgument = '3', peerDir] = process.argv;
const rows = Number(rowsArgument);
const rounds = Number(roundsArgument);

function now() {
    return Number(process.hrtime.bigint()) / 1e6;
}

function ours() {
    const { open } = require('../test/host');
    const results = { insert: Infinity, all: Infinity, iterate: Infinity };
    let checksum = 0;
    for (let round = 0; round < rounds; round++) {
        const db = open(':memory:');
        db.exec('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL)');
        let started = now();
        db.exec('BEGIN');
        const insert = db.prepare('INSERT INTO t (name, value) VALUES (?, ?)', db, false, false);
        for (let i = 0; i < rows; i++) {
            insert.run(`name-${i}`, i * 0.5);
        }
        db.exec('COMMIT');
        results.insert = Math.min(results.insert, now() - started);

        const select = db.prepare('SELECT id, name, value FROM t', db, false, false);
        started = now();
        let all = select.all();
        results.all = Math.min(results.all, now() - started);
        if (all.length !== rows) throw new Error(`read ${all.length} rows`);
        all = null; // not carried, a million rows, into the timing of "iterate"

        started = now();
        let sum = 0;
        for (const row of select.iterate()) {
            sum += row.id + row.name.length + row.value;
        }
        results.iterate = Math.min(results.iterate, now() - started);
        checksum = sum;
        db.close();
    }
    return { ...results, checksum };
}

function promised(fn) {
    return new Promise((resolve, reject) => fn((error, value) => (error ? reject(error) : resolve(value))));
}

async function peer() {
    const sqlite3 = require(require.resolve('sqlite3', { paths: [peerDir] }));
    const results = { insert: Infinity, all: Infinity, iterate: Infinity };
    let checksum = 0;
    for (let round = 0; round < rounds; round++) {
        const db = new sqlite3.Database(':memory:');
        await promised((done) => db.run('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL)', done));
        let started = now();
        await promised((done) => db.run('BEGIN', done));
        const insert = db.prepare('INSERT INTO t (name, value) VALUES (?, ?)');
        // Queued in batches: a million runs queued at once spend most of their time on the queue itself.
        const batch = 10000;
        for (let start = 0; start < rows; start += batch) {
            const stop = Math.min(rows, start + batch);
            for (let i = start; i < stop - 1; i++) {
                insert.run(`name-${i}`, i * 0.5);
            }
            await promised((done) => insert.run(`name-${stop - 1}`, (stop - 1) * 0.5, done));
        }
        await promised((done) => insert.finalize(done));
        await promised((done) => db.run('COMMIT', done));
        results.insert = Math.min(results.insert, now() - started);

        started = now();
        let all = await promised((done) => db.all('SELECT id, name, value FROM t', done));
        results.all = Math.min(results.all, now() - started);
        if (all.length !== rows) throw new Error(`read ${all.length} rows`);
        all = null;

        started = now();
        let sum = 0;
        await promised((done) => db.each('SELECT id, name, value FROM t',
            (error, row) => { if (!error) sum += row.id + row.name.length + row.value; }, done));
        results.iterate = Math.min(results.iterate, now() - started);
        checksum = sum;
        await promised((done) => db.close(done));
    }
    return { ...results, checksum };
}

// The same loops as ours(), over a module that makes only the Node-API calls a row or a run needs: the
// host's row factory and iteration record per row, the run's arguments and result object.
function calls() {
    const { rowFactoryBuilder, iteratorResult, arrayAppend } = require('../test/host');
    const floor = require(`${process.env.QUILLORY_BUILD_DIR}/lib/quillory_db_call_floor.node`);
    floor.prepare(rowFactoryBuilder('id', 'name', 'value'), iteratorResult,
        new Function('changes', 'lastInsertRowid', 'return { changes, lastInsertRowid };'), arrayAppend);
    const results = { insert: Infinity, all: Infinity, iterate: Infinity };
    let checksum = 0;
    for (let round = 0; round < rounds; round++) {
        let started = now();
        for (let i = 0; i < rows; i++) {
            floor.run(`name-${i}`, i * 0.5);
        }
        results.insert = Math.min(results.insert, now() - started);

        started = now();
        floor.all(rows, []);
        results.all = Math.min(results.all, now() - started);

        const iterator = { next: floor.step, [Symbol.iterator]() { return this; } };
        started = now();
        let sum = 0;
        let left = rows;
        for (const row of iterator) {
            sum += row.id + row.name.length + row.value;
            if (--left === 0) break;
        }
        results.iterate = Math.min(results.iterate, now() - started);
        checksum = sum;
    }
    return { ...results, checksum };
}

(async () => {
    const results = who === 'peer' ? await peer() : who === 'calls' ? calls() : ours();
    process.stdout.write(`${JSON.stringify(results)}\n`);
})().catch((error) => {
    process.stderr.write(`bench.js: ${error.stack}\n`);
    process.exit(1);
});
