#include "Teardown.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace Teardown {

std::atomic<int> unsettled{0};

namespace {

// A connection's environment, its mark and its busy timeout. The mark is read without the registry's
// lock, by the connection's own thread as each statement starts and while it waits for a lock.
struct Connection {
    sqlite3* handle = nullptr;
    const Addon* owner = nullptr;
    std::atomic<bool> going{false};
    // Read and written on the connection's own thread only.
    int busyTimeout = 0;
    bool sqliteHandler = false;  // a busy_timeout pragma put SQLite's handler in place
    bool timeoutSet = false;     // and that pragma may have set the timeout: it is read back from SQLite
    bool settling = false;
};

struct Registry {
    std::mutex lock;
    // A map's entries stay where they are until erased: SQLite holds a pointer to each mark.
    std::map<sqlite3*, Connection> connections;
    std::map<const Addon*, std::int64_t> threads;
    // The thread id of each worker that an environment with this module started, and that
    // environment's thread id. Node ends a worker's workers with it, where no terminate() of ours
    // runs, so that is how an interrupt reaches them.
    std::map<std::int64_t, std::int64_t> parents;
    // The thread ids of the environments that are going. When the process exits, every environment
    // goes but the one whose exit handlers are running, which may still use its own connections.
    std::set<std::int64_t> going;
    bool processExiting = false;
    const Addon* exitingEnvironment = nullptr;
};

// Never destroyed: an environment may close its connections while the process's statics go.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Whether the environment whose workers are marked is marked with them.
enum class Self { goes, stays };

// When a connection is settled: at the end of an operation that succeeded or failed, or as one of its
// statements starts running (in the middle of an operation).
enum class Moment { succeeded, failed, starting };
void settleConnection(Connection& connection, Moment moment);

// SQLite calls this on the connection's thread as each of its statements starts running, at the
// statement's first instruction: after SQLite has cleared an interrupt left from before the start.
int checkMark(unsigned, void* argument, void* statement, void*) {
    auto* connection = static_cast<Connection*>(argument);
    // Pairs with the fence in markConnection: either this load sees the mark, or the marking thread's
    // interrupt comes after SQLite cleared the flag and holds for this statement.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (connection->going.load(std::memory_order_relaxed)) {
        sqlite3_interrupt(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement)));
    }
    // The table-valued pragma_busy_timeout prepares its pragma as the statement reading it steps, and
    // steps that pragma at once: as it starts, the timeout it reports is fixed, and the statement
    // reading it may still wait for a lock (at its commit, say).
    if (unsettled.load(std::memory_order_relaxed) != 0) settleConnection(*connection, Moment::starting);
    return 0;
}

// The busy timeout's wait: SQLite's own schedule of sleeps, each retried lock after a sleep, and the
// same total. SQLite's handler sleeps on, deaf to an interrupt; this one also gives up as soon as the
// connection's environment is going, so that a worker waiting for a lock does not hold its teardown.
int waitWhileBusy(void* argument, int count) {
    static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int steps = static_cast<int>(std::size(delays));
    const auto* connection = static_cast<const Connection*>(argument);
    int delay = delays[std::min(count, steps - 1)];
    long long prior = count < steps ? totals[count]
                                    : totals[steps - 1] + static_cast<long long>(delay) * (count - (steps - 1));
    if (prior + delay > connection->busyTimeout) {
        if (connection->busyTimeout - prior <= 0) return 0;
        delay = static_cast<int>(connection->busyTimeout - prior);
    }
    // The sleep is cut into slices, the mark read before each.
    constexpr auto slice = std::chrono::milliseconds(10);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    for (;;) {
        if (connection->going.load(std::memory_order_relaxed)) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return 1;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, slice));
    }
}

// SQLite reports a busy timeout ("PRAGMA busy_timeout") only while its own handler is in place, and
// a pragma that sets one puts its own handler back. So as a busy_timeout pragma is prepared, SQLite's
// handler is put in place with the timeout in force, for the pragma to read or replace (its value is
// fixed as it is prepared); settling puts this module's handler back, with the timeout SQLite then
// reports when the pragma had a value.
int noteBusyPragma(void* argument, int action, const char* name, const char* value, const char*, const char*) {
    auto* connection = static_cast<Connection*>(argument);
    if (action == SQLITE_PRAGMA && name != nullptr && sqlite3_stricmp(name, "busy_timeout") == 0
        && !connection->settling) {
        if (connection->busyTimeout > 0) sqlite3_busy_timeout(connection->handle, connection->busyTimeout);
        if (value != nullptr) connection->timeoutSet = true;
        if (!connection->sqliteHandler) {
            connection->sqliteHandler = true;
            unsettled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return SQLITE_OK;
}

// Whatever handler is in place, the connection's own timeout decides: this module's handler, or none.
void install(Connection& connection) {
    if (connection.busyTimeout > 0) {
        sqlite3_busy_handler(connection.handle, waitWhileBusy, &connection);
    } else {
        sqlite3_busy_handler(connection.handle, nullptr, nullptr);
    }
}

// A pragma that only read the timeout left it as it was. One that set it is read back from SQLite with
// a statement, once the operation that prepared it has succeeded: as a statement starts, that
// operation is not over (a pragma statement prepared again as it steps, its schema having changed),
// and once it has failed, a statement would replace the error that is still to be thrown, so the
// timeout in force before stays, as if the pragma had not run.
void settleConnection(Connection& connection, Moment moment) {
    if (!connection.sqliteHandler || (connection.timeoutSet && moment == Moment::starting)) return;
    connection.sqliteHandler = false;
    unsettled.fetch_sub(1, std::memory_order_relaxed);
    if (connection.timeoutSet && moment == Moment::succeeded) {
        connection.settling = true;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection.handle, "PRAGMA busy_timeout", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW) {
            connection.busyTimeout = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
        connection.settling = false;
    }
    connection.timeoutSet = false;
    install(connection);
}

void markConnection(sqlite3* handle, Connection& connection) {
    connection.going.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Ends a statement that is stepping now; one that starts later sees the mark.
    sqlite3_interrupt(handle);
}

bool isGoing(const Registry& shared, const Addon* owner) {
    if (shared.processExiting && owner != shared.exitingEnvironment) return true;
    auto thread = shared.threads.find(owner);
    return thread != shared.threads.end() && shared.going.count(thread->second) != 0;
}

// Marks every connection of a going environment that is not marked yet.
void markConnections(Registry& shared) {
    for (auto& [handle, connection] : shared.connections) {
        if (!connection.going.load(std::memory_order_relaxed) && isGoing(shared, connection.owner)) {
            markConnection(handle, connection);
        }
    }
}

// Marks as going the worker environments below the thread id's, the ones it started and theirs, and
// the thread id's own too when `self` says so; then their connections.
void markGoing(Registry& shared, std::int64_t threadId, Self self) {
    std::set<std::int64_t> below{threadId};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [child, parent] : shared.parents) {
            if (below.count(parent) != 0 && below.insert(child).second) grew = true;
        }
    }
    if (self == Self::stays) below.erase(threadId);
    shared.going.insert(below.begin(), below.end());
    markConnections(shared);
}

// The environment of the thread id has ended, and so have the workers it started.
void dropThread(Registry& shared, std::int64_t threadId) {
    shared.going.erase(threadId);
    shared.parents.erase(threadId);
    std::erase_if(shared.parents, [threadId](const auto& entry) { return entry.second == threadId; });
}

std::optional<std::int64_t> threadIdArgument(const Napi::CallbackInfo& info, size_t index) {
    if (info.Length() <= index || !info[index].IsNumber()) return std::nullopt;
    return info[index].As<Napi::Number>().Int64Value();
}

napi_value environmentEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    if (auto threadId = threadIdArgument(info, 0)) {
        Registry& shared = registry();
        std::lock_guard guard(shared.lock);
        shared.threads[static_cast<const Addon*>(info.Data())] = *threadId;
    }
    return info.Env().Undefined();
}

napi_value startedEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    auto parent = threadIdArgument(info, 0);
    auto child = threadIdArgument(info, 1);
    if (parent && child) {
        Registry& shared = registry();
        std::lock_guard guard(shared.lock);
        shared.parents[*child] = *parent;
        // A worker started by one that is already going goes too.
        if (shared.going.count(*parent) != 0) markGoing(shared, *child, Self::goes);
    }
    return info.Env().Undefined();
}

napi_value endedEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    if (auto threadId = threadIdArgument(info, 0)) {
        Registry& shared = registry();
        std::lock_guard guard(shared.lock);
        dropThread(shared, *threadId);
    }
    return info.Env().Undefined();
}

napi_value interruptEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    if (auto threadId = threadIdArgument(info, 0)) interrupt(*threadId);
    return info.Env().Undefined();
}

napi_value exitingEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    bool wholeProcess = info.Length() >= 1 && info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value();
    exiting(static_cast<const Addon*>(info.Data()), wholeProcess ? Exit::process : Exit::worker);
    return info.Env().Undefined();
}

}  // namespace

void add(sqlite3* connection, const Addon* owner, int busyTimeout) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    Connection& entry = shared.connections[connection];
    entry.handle = connection;
    entry.owner = owner;
    entry.going.store(false, std::memory_order_relaxed);
    entry.busyTimeout = busyTimeout;
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, checkMark, &entry);
    // A timeout of 0 or less waits not at all: SQLite has no handler then, and neither does this.
    install(entry);
    sqlite3_set_authorizer(connection, noteBusyPragma, &entry);
    if (isGoing(shared, owner)) markConnection(connection, entry);
}

void remove(sqlite3* connection) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    sqlite3_set_authorizer(connection, nullptr, nullptr);
    sqlite3_busy_handler(connection, nullptr, nullptr);
    auto entry = shared.connections.find(connection);
    if (entry != shared.connections.end() && entry->second.sqliteHandler) {
        unsettled.fetch_sub(1, std::memory_order_relaxed);
    }
    shared.connections.erase(connection);
}

void settleSlowly(sqlite3* connection, Outcome outcome) {
    Connection* entry = nullptr;
    {
        Registry& shared = registry();
        std::lock_guard guard(shared.lock);
        auto found = shared.connections.find(connection);
        if (found == shared.connections.end()) return;
        entry = &found->second;
    }
    // The entry stays until this thread removes it.
    settleConnection(*entry, outcome == Outcome::succeeded ? Moment::succeeded : Moment::failed);
}

void forget(const Addon* owner) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    auto thread = shared.threads.find(owner);
    if (owner == shared.exitingEnvironment) shared.exitingEnvironment = nullptr;
    if (thread == shared.threads.end()) return;
    // Node has ended this environment's workers before its own teardown gets here.
    dropThread(shared, thread->second);
    shared.threads.erase(thread);
}

// The registry's lock is held across the interrupts: a connection is removed under it before it
// closes, so none is interrupted after it is gone.
void interrupt(std::int64_t threadId) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    markGoing(shared, threadId, Self::goes);
}

void exiting(const Addon* environment, Exit exit) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    switch (exit) {
        case Exit::process:
            shared.processExiting = true;
            shared.exitingEnvironment = environment;
            markConnections(shared);
            return;
        case Exit::worker:
            if (auto thread = shared.threads.find(environment); thread != shared.threads.end()) {
                markGoing(shared, thread->second, Self::stays);
            }
            return;
    }
}

void attach(Napi::Env env, Napi::Object exports, Addon* addon) {
    napi_value key = nullptr;
    static constexpr char name[] = "quillory-db teardown";
    if (node_api_symbol_for(env, name, sizeof name - 1, &key) != napi_ok) return;
    Napi::Object hooks = Napi::Object::New(env);
    static constexpr std::pair<const char*, napi_callback> entries[] = {
        {"environment", environmentEntry},
        {"started", startedEntry},
        {"ended", endedEntry},
        {"interrupt", interruptEntry},
        {"exiting", exitingEntry},
    };
    for (const auto& [entryName, callback] : entries) {
        napi_value function = nullptr;
        napi_create_function(env, entryName, NAPI_AUTO_LENGTH, callback, addon, &function);
        hooks.Set(entryName, function);
    }
    napi_property_descriptor property{nullptr, key, nullptr, nullptr, nullptr, hooks, napi_default, nullptr};
    napi_define_properties(env, exports, 1, &property);
}

}  // namespace Teardown
