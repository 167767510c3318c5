#include "Teardown.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace Teardown {
namespace {

// A connection's environment and its mark. The mark is read without the registry's lock, by the
// connection's own thread as each statement starts.
struct Connection {
    const Addon* owner = nullptr;
    std::atomic<bool> going{false};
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

// SQLite calls this on the connection's thread as each of its statements starts running, at the
// statement's first instruction: after SQLite has cleared an interrupt left from before the start.
int checkMark(unsigned, void* mark, void* statement, void*) {
    // Pairs with the fence in markConnection: either this load sees the mark, or the marking thread's
    // interrupt comes after SQLite cleared the flag and holds for this statement.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (static_cast<const std::atomic<bool>*>(mark)->load(std::memory_order_relaxed)) {
        sqlite3_interrupt(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement)));
    }
    return 0;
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

void add(sqlite3* connection, const Addon* owner) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    Connection& entry = shared.connections[connection];
    entry.owner = owner;
    entry.going.store(false, std::memory_order_relaxed);
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, checkMark, &entry.going);
    if (isGoing(shared, owner)) markConnection(connection, entry);
}

void remove(sqlite3* connection) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    shared.connections.erase(connection);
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
