// The per-environment state: made when the module is loaded into an environment, freed with it.
#include "Addon.hpp"

#include "Arguments.hpp"
#include "Database.hpp"
#include "Teardown.hpp"
#include "Values.hpp"

#include <iterator>

namespace {

// The record makers, compiled once per environment; strict, and independent of any global the host may
// have changed.
const char* const recordMakersSource = R"((function () {
    'use strict';
    return [
        function (changes, lastInsertRowid) { return { changes: changes, lastInsertRowid: lastInsertRowid }; },
        function () { return { value: void 0, done: true }; },
        function (totalPages, remainingPages) { return { totalPages: totalPages, remainingPages: remainingPages }; },
    ];
})())";

// Runs the record-maker script once and stores its three functions, by index, into the Addon's
// matching references. The order of `targets` must match the order of the array the script
// returns.
void makeRecordMakers(napi_env env, Addon* addon) {
    napi_value source = nullptr;
    napi_value makers = nullptr;
    napi_create_string_utf8(env, recordMakersSource, NAPI_AUTO_LENGTH, &source);
    // If the script fails, all three references stay empty.
    if (napi_run_script(env, source, &makers) != napi_ok) {
        return;
    }
    Napi::FunctionReference* targets[] = {&addon->makeRunResult, &addon->makeEndRecord, &addon->makeProgress};
    for (uint32_t index = 0; index < std::size(targets); ++index) {
        napi_value maker = nullptr;
        napi_get_element(env, makers, index, &maker);
        *targets[index] = Napi::Persistent(Napi::Function(env, maker));
    }
}

}  // namespace

// The Addon belongs to the environment: the cleanup hook registered here is what frees it. The
// interned strings are built before the record makers.
Addon* Addon::create(napi_env env) {
    Addon* addon = new Addon();
    addon->env = env;
    addon->strings.build(env);
    napi_add_env_cleanup_hook(env, Addon::cleanup, addon);
    makeRecordMakers(env, addon);
    return addon;
}

// Open databases have their handles closed before the set is cleared. Every persistent reference
// and the interned strings are then released while the env is still usable, and the Addon is
// deleted last.
void Addon::cleanup(void* data) {
    Addon* addon = static_cast<Addon*>(data);
    for (Database* database : addon->databases) {
        database->closeHandles();
    }
    addon->databases.clear();
    Teardown::forget(addon);
    addon->statementConstructor.Reset();
    addon->iteratorConstructor.Reset();
    addon->backupConstructor.Reset();
    addon->errorConstructor.Reset();
    addon->arrayFromValues.Reset();
    addon->arrayAppend.Reset();
    addon->rowFactoryBuilder.Reset();
    addon->iteratorResult.Reset();
    addon->makeRunResult.Reset();
    addon->makeEndRecord.Reset();
    addon->makeProgress.Reset();
    // Uses the env stored by create, since the hook receives only the Addon pointer.
    addon->strings.release(addon->env);
    delete addon;
}

// Expects exactly five functions in a fixed order. If any argument is not a function,
// checkArguments throws and nothing is stored.
napi_value Addon::jsInitialize(const Napi::CallbackInfo& info) {
    if (!checkArguments(info, {Expect::function, Expect::function, Expect::function, Expect::function,
                               Expect::function})) {
        return nullptr;
    }
    errorConstructor = Napi::Persistent(info[0].As<Napi::Function>());
    arrayFromValues = Napi::Persistent(info[1].As<Napi::Function>());
    arrayAppend = Napi::Persistent(info[2].As<Napi::Function>());
    rowFactoryBuilder = Napi::Persistent(info[3].As<Napi::Function>());
    iteratorResult = Napi::Persistent(info[4].As<Napi::Function>());
    return undefinedValue(info.Env());
}
