'use strict';
// A small stand-in for the host's JavaScript side: it hands the module its five functions, defines the
// error class of SQLite errors, and turns options into the Database constructor's positional arguments.
require('./support'); // first: it may rerun the process with the sanitizer runtime
const native = require('..');

class SqliteError extends Error {
    constructor(message, code) {
        super(message);
        this.code = code;
    }
}
Object.defineProperty(SqliteError.prototype, 'name', { value: 'SqliteError', writable: true, configurable: true });

function arrayFromValues(...values) {
    return values;
}

function arrayAppend(array, ...values) {
    array.push(...values);
}

// One factory per statement (re)preparation: an object literal with the column names as keys, so that
// every row of a statement has the same shape. A later column of the same name wins.
function rowFactoryBuilder(...names) {
    const parameters = names.map((_, index) => `v${index}`);
    const properties = names.map((name, index) => {
        const key = JSON.stringify(name);
        // "__proto__" written plainly would set the prototype instead of making a property.
        return name === '__proto__' ? `[${key}]: v${index}` : `${key}: v${index}`;
    });
    return new Function(...parameters, `return { ${properties.join(', ')} };`);
}

function iteratorResult(value) {
    return { value, done: false };
}

native.initialize(SqliteError, arrayFromValues, arrayAppend, rowFactoryBuilder, iteratorResult);

// Opens a database the way the host does; options: readonly, fileMustExist, timeout, verbose (a logger),
// buffer (a serialized image), fd and journalFd.
function open(filename = ':memory:', options = {}) {
    const buffer = options.buffer ?? null;
    const memory = buffer !== null || filename === ':memory:' || filename === '';
    const name = buffer !== null ? ':memory:' : filename;
    return new native.Database(
        buffer !== null ? ':memory:' : filename,
        name,
        memory,
        options.readonly ?? false,
        options.fileMustExist ?? false,
        options.timeout ?? 5000,
        options.verbose ?? null,
        buffer,
        options.fd ?? null,
        options.journalFd ?? null,
    );
}

function prepare(db, sql) {
    return db.prepare(sql, db, false, false);
}

module.exports = { native, SqliteError, open, prepare, arrayFromValues, arrayAppend, rowFactoryBuilder, iteratorResult };
