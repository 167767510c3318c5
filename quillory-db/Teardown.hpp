// Stopping a statement whose environment goes. A worker terminated while it steps a long query, or
// a process exiting while one does, waits on a thread that is inside SQLite, where no JavaScript can
// reach it: only sqlite3_interrupt, called from the thread that tears down, ends the step. The
// connections of every environment of the process, and which worker started which, are therefore
// known here.
//
// A statement waiting for another connection's lock sleeps in the busy handler, which no interrupt
// reaches: the module waits out the busy timeout with a handler of its own that reads the mark.
//
// An interrupt alone is lost when the statement has not started yet (its worker is still binding a
// large value, say): SQLite clears it as a statement starts on an idle connection. So an environment
// that goes is marked, with its connections, for good, and every statement of a marked connection
// interrupts itself as it starts running.
#pragma once
#include <napi.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>

struct Addon;

namespace Teardown {

// A connection of an environment, from its opening until just before it closes, both called on the
// environment's thread. While it is here, each statement of the connection checks its mark as it
// starts running, and its busy timeout (in milliseconds; none when 0 or less) is waited out by a
// handler that gives up when the mark is set; a connection of an environment already going is
// marked at once.
void add(sqlite3* connection, const Addon* owner, int busyTimeout);
void remove(sqlite3* connection);
// A busy_timeout pragma is prepared with SQLite's own busy handler in place, which sleeps out the
// whole timeout, deaf to the mark. Settling puts the module's handler back. The binding's prepare and
// step settle after every prepare and step, and each statement settles its connection as it starts,
// so SQLite's handler stays no longer than the pragma's own prepare (for the table-valued
// pragma_busy_timeout, until the pragma it prepares as it steps starts running), whether or not what
// prepared it fails. After a prepare or step that did not fail, the module's handler takes the
// timeout SQLite then reports, read back with a statement; after one that failed, whose error is
// still to be thrown, no statement may run, and the timeout in force before stays: a pragma whose
// text failed to prepare (one that sets the timeout and is followed by a syntax error) changes
// nothing. Settling costs one relaxed read unless such a pragma is pending on some connection.
enum class Outcome { succeeded, failed };
extern std::atomic<int> unsettled;
void settleSlowly(sqlite3* connection, Outcome outcome);
inline void settle(sqlite3* connection, Outcome outcome) {
    if (unsettled.load(std::memory_order_relaxed) != 0) settleSlowly(connection, outcome);
}
// The environment is gone: its thread id and the record of its workers are forgotten.
void forget(const Addon* owner);

// Marks as going the worker environment of the thread id, with every worker environment it started
// and they started in turn; then interrupts what runs on their connections.
void interrupt(std::int64_t threadId);

// The environment runs its exit handlers, on its own thread: nothing of its own is stepping, and the
// handlers may still use its connections, so it is not marked. What goes with it is: every other
// environment when the process exits, the workers below it when a worker does.
enum class Exit { process, worker };
void exiting(const Addon* environment, Exit exit);

// The object index.js wires teardown through, under Symbol.for("quillory-db teardown") on the
// exports and not enumerable: environment(threadId) names this environment's thread;
// started(parentThreadId, threadId) records a worker that an environment started, and ended(threadId)
// forgets it when it has exited; interrupt(threadId) calls interrupt above, and exiting(isMainThread)
// calls exiting for this environment.
void attach(Napi::Env env, Napi::Object exports, Addon* addon);

}  // namespace Teardown
