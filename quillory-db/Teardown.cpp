#include "Teardown.hpp"

#include <map>
#include <mutex>

namespace Teardown {
namespace {

struct Registry {
    std::mutex lock;
    std::map<sqlite3*, const Addon*> connections;
    std::map<const Addon*, std::int64_t> threads;
};

// Never destroyed: an environment may close its connections while the process's statics go.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

napi_value environmentEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    if (info.Length() >= 1 && info[0].IsNumber()) {
        Registry& shared = registry();
        std::lock_guard guard(shared.lock);
        shared.threads[static_cast<const Addon*>(info.Data())] = info[0].As<Napi::Number>().Int64Value();
    }
    return info.Env().Undefined();
}

napi_value interruptEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    if (info.Length() >= 1 && info[0].IsNumber()) {
        interrupt(info[0].As<Napi::Number>().Int64Value());
    } else {
        interrupt(std::nullopt);
    }
    return info.Env().Undefined();
}

}  // namespace

void add(sqlite3* connection, const Addon* owner) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    shared.connections[connection] = owner;
}

void remove(sqlite3* connection) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    shared.connections.erase(connection);
}

void forget(const Addon* owner) {
    Registry& shared = registry();
    std::lock_guard guard(shared.lock);
    shared.threads.erase(owner);
}

void interrupt(std::optional<std::int64_t> threadId) {
    Registry& shared = registry();
    // Held across the interrupts: a connection is removed under it before it closes, so none is
    // interrupted after it is gone.
    std::lock_guard guard(shared.lock);
    for (const auto& [connection, owner] : shared.connections) {
        if (threadId) {
            auto thread = shared.threads.find(owner);
            if (thread == shared.threads.end() || thread->second != *threadId) continue;
        }
        sqlite3_interrupt(connection);
    }
}

void attach(Napi::Env env, Napi::Object exports, Addon* addon) {
    napi_value key = nullptr;
    static constexpr char name[] = "quillory-db teardown";
    if (node_api_symbol_for(env, name, sizeof name - 1, &key) != napi_ok) return;
    Napi::Object hooks = Napi::Object::New(env);
    napi_value environment = nullptr;
    napi_value interruptFunction = nullptr;
    napi_create_function(env, "environment", NAPI_AUTO_LENGTH, environmentEntry, addon, &environment);
    napi_create_function(env, "interrupt", NAPI_AUTO_LENGTH, interruptEntry, addon, &interruptFunction);
    hooks.Set("environment", environment);
    hooks.Set("interrupt", interruptFunction);
    napi_property_descriptor property{nullptr, key, nullptr, nullptr, nullptr, hooks, napi_default, nullptr};
    napi_define_properties(env, exports, 1, &property);
}

}  // namespace Teardown
