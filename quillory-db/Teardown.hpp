// Stopping a statement whose environment goes away. A worker terminated while it steps a long
// query, or a process exiting while one does, waits on a thread that is inside SQLite, where no
// JavaScript can reach it: only sqlite3_interrupt, called from the thread that tears down, ends
// the step. The connections of every environment of the process are therefore known here.
#pragma once
#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>

struct Addon;

namespace Teardown {

// A connection of an environment, from its opening until just before it closes.
void add(sqlite3* connection, const Addon* owner);
void remove(sqlite3* connection);
// The environment is gone: its thread id is forgotten.
void forget(const Addon* owner);

// Interrupts what runs on the connections of the environment whose worker thread id is given, or
// on every connection of the process.
void interrupt(std::optional<std::int64_t> threadId);

// The object index.js wires teardown through, under Symbol.for("quillory-db teardown") on the
// exports and not enumerable: environment(threadId) names this environment's thread, and
// interrupt(threadId) or interrupt() calls interrupt above.
void attach(Napi::Env env, Napi::Object exports, Addon* addon);

}  // namespace Teardown
