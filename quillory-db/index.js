'use strict';
// Loads the native module build/lib/quillory_db.node, from the build named by QUILLORY_BUILD_DIR or else
// from the repository's build/, whatever the working directory.
const path = require('node:path');
const workers = require('node:worker_threads');

const buildDir = process.env.QUILLORY_BUILD_DIR
    ? path.resolve(process.env.QUILLORY_BUILD_DIR)
    : path.join(__dirname, '..', 'build');

const channels = require('node:diagnostics_channel');

const native = require(path.join(buildDir, 'lib', 'quillory_db.node'));

// A statement still stepping when its environment goes would hold the teardown for as long as it
// runs: a terminated worker never ends, and a process exiting waits on that worker for ever. The
// module interrupts it then; this environment tells it its thread, the workers it starts and when
// the teardown comes. Only this JavaScript can: Node runs an environment's cleanup hooks only after
// the workers it waits on have ended, and this SQLite build has no progress callback.
const teardown = native[Symbol.for('quillory-db teardown')];
teardown.environment(workers.threadId);
// Node ends a worker's own workers with it, and no terminate() of ours runs for them: the module
// learns who started whom, so that their statements are interrupted with their parent's. Node
// announces each new worker on this channel from its constructor, before any code can wait on it.
channels.subscribe('worker_threads', ({ worker }) => {
    const threadId = worker.threadId;
    teardown.started(workers.threadId, threadId);
    worker.once('exit', () => teardown.ended(threadId));
});
// The main thread's exit takes every other environment with it; a worker's takes the workers it started.
process.once('exit', () => teardown.exiting(workers.isMainThread));
const wrapped = Symbol.for('quillory-db terminate');
const terminate = workers.Worker.prototype.terminate;
if (!terminate[wrapped]) {
    const interrupting = {
        terminate(...args) {
            const threadId = this.threadId;
            // The worker is told to stop first, so that what the interrupted statement returns to
            // is a worker that runs no more JavaScript.
            const stopped = terminate.apply(this, args);
            teardown.interrupt(threadId);
            return stopped;
        },
    }.terminate;
    interrupting[wrapped] = true;
    workers.Worker.prototype.terminate = interrupting;
}

module.exports = native;
