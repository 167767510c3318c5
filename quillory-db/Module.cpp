// The module's entry points: Node looks them up in the module file, and the registration builds the
// exports from one Init per class.
#include "Addon.hpp"
#include "Teardown.hpp"
#include "Backup.hpp"
#include "Database.hpp"
#include "Statement.hpp"
#include "StatementIterator.hpp"

#include <node_api.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Draws the four classes' type tags from the system random device, once per process.
void drawTypeTags() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device device("/dev/urandom");
        for (napi_type_tag* tag : {&Database::typeTag, &Statement::typeTag, &StatementIterator::typeTag,
                                   &Backup::typeTag}) {
            uint64_t draws[4];
            for (uint64_t& draw : draws) {
                draw = static_cast<uint32_t>(device());
            }
            tag->lower = (draws[0] << 32) | draws[1];
            tag->upper = (draws[2] << 32) | draws[3];
        }
    });
}

// "SQLITE_USE_URI" is read once per process: exactly "1" turns URI file names on, exactly "0" off.
void configureURI() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* setting = std::getenv("SQLITE_USE_URI");
        if (setting == nullptr) {
            return;
        }
        if (std::strcmp(setting, "1") == 0) {
            sqlite3_config(SQLITE_CONFIG_URI, 1);
        } else if (std::strcmp(setting, "0") == 0) {
            sqlite3_config(SQLITE_CONFIG_URI, 0);
        }
    });
}

napi_value jsInitializeEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    return static_cast<Addon*>(info.Data())->jsInitialize(info);
}

Napi::Function InitInitialize(Napi::Env env, Addon* addon) {
    napi_value initialize = nullptr;
    napi_create_function(env, "initialize", NAPI_AUTO_LENGTH, jsInitializeEntry, addon, &initialize);
    return Napi::Function(env, initialize);
}

}  // namespace

extern "C" {

// Node-API version 9, not 10: Node 20 crashes while loading a module that declares 10.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 9; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    drawTypeTags();
    configureURI();
    Napi::HandleScope scope(env);
    Addon* addon = Addon::create(env);

    Napi::Function database = Database::Init(env, addon);
    Napi::Function statement = Statement::Init(env, addon);
    Napi::Function iterator = StatementIterator::Init(env, addon);
    Napi::Function backup = Backup::Init(env, addon);
    addon->statementConstructor = Napi::Persistent(statement);
    addon->iteratorConstructor = Napi::Persistent(iterator);
    addon->backupConstructor = Napi::Persistent(backup);

    Napi::Object target(env, exports);
    target.Set("Database", database);
    target.Set("Statement", statement);
    target.Set("StatementIterator", iterator);
    target.Set("Backup", backup);
    target.Set("initialize", InitInitialize(env, addon));
    Teardown::attach(env, target, addon);
    return exports;
}

}  // extern "C"
