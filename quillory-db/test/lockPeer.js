'use strict';
// A second process for the descriptor file-system tests. With a database path it opens the file through
// SQLite's ordinary file system and runs the commands it reads, one a line, answering each with one line:
//   exec SQL            runs the SQL
//   get SQL             answers the first column of the first row
//   hold MS SQL         runs the SQL (which takes locks), answers, and after MS milliseconds runs COMMIT and
//                       answers again
// With "--names DIR" it opens two databases from descriptors and prints the main file names SQLite sees.
// With "--crash FILE" it opens FILE and FILE-journal from descriptors, writes far more than its page cache
// holds inside a transaction, and exits in the middle of it, leaving a hot journal behind.
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { open } = require('./host');

function answer(run) {
    try {
        process.stdout.write(`ok ${JSON.stringify(run() ?? null)}\n`);
    } catch (error) {
        process.stdout.write(`error ${error.code ?? error.name} ${error.message}\n`);
    }
}

if (process.argv[2] === '--names') {
    const dir = process.argv[3];
    const names = [];
    for (const stem of ['first', 'second']) {
        const fd = fs.openSync(path.join(dir, stem), 'w+');
        const journalFd = fs.openSync(path.join(dir, `${stem}-journal`), 'w+');
        const db = open(stem, { fd, journalFd });
        names.push({ fd, file: db.prepare('PRAGMA database_list', db, false, false).get().file });
        db.close();
    }
    process.stdout.write(`${JSON.stringify(names)}\n`);
} else if (process.argv[2] === '--crash') {
    const file = process.argv[3];
    const db = open(file, { fd: fs.openSync(file, 'r+'), journalFd: fs.openSync(`${file}-journal`, 'r+') });
    db.exec("PRAGMA cache_size = 2; BEGIN; UPDATE t SET x = 'changed'; INSERT INTO t SELECT 'added' FROM t");
    process.exit(0);
} else if (process.argv.length > 2) {
    const [file, timeout] = process.argv.slice(2);
    const db = open(file, { timeout: Number(timeout ?? 0) });
    const prepare = (sql) => db.prepare(sql, db, false, false);
    const lines = readline.createInterface({ input: process.stdin });
    lines.on('line', (line) => {
        const [command, ...rest] = line.split(' ');
        if (command === 'exec') {
            answer(() => db.exec(rest.join(' ')));
        } else if (command === 'get') {
            answer(() => prepare(rest.join(' ')).pluck().get());
        } else if (command === 'hold') {
            const [ms, ...sql] = rest;
            answer(() => db.exec(sql.join(' ')));
            setTimeout(() => answer(() => db.exec('COMMIT')), Number(ms));
        }
    });
    lines.on('close', () => db.close());
}
