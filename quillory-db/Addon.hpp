// The state of one JavaScript environment (Addon): the classes' constructors, the host's functions,
// the record makers, the interned strings, the privileged call under way and the open databases.
#pragma once
#include "InternedStrings.hpp"

#include <napi.h>

#include <cstdint>
#include <set>

class Database;

// The callback data of every native method and constructor.
struct Addon {
    napi_env env = nullptr;
    Napi::FunctionReference statementConstructor;
    Napi::FunctionReference iteratorConstructor;
    Napi::FunctionReference backupConstructor;

    // The five functions of the host, handed over by "initialize".
    Napi::FunctionReference errorConstructor;
    Napi::FunctionReference arrayFromValues;
    Napi::FunctionReference arrayAppend;
    Napi::FunctionReference rowFactoryBuilder;
    Napi::FunctionReference iteratorResult;

    // The call of the native method that is constructing a Statement, StatementIterator or Backup right
    // now, and the type tag of the class it constructs. Null at all other times: the constructor takes
    // both before any of the caller's JavaScript can run (see takePrivilegedCall).
    const Napi::CallbackInfo* privilegedInfo = nullptr;
    const napi_type_tag* privilegedClass = nullptr;
    uint64_t nextId = 0;  // shared by statements and backups
    InternedStrings strings;
    std::set<Database*> databases;  // the open ones, by address

    // Makers of the small records the methods return ("run"'s result, an iterator's end record, a
    // transfer's progress): each a new plain object whose properties are writable, enumerable and
    // configurable, in the order shown. An object literal in a function costs the engine a fraction of
    // what defining the same properties through Node-API does, and "run" makes one per call.
    Napi::FunctionReference makeRunResult;    // (changes, lastInsertRowid)
    Napi::FunctionReference makeEndRecord;    // () -> { value: undefined, done: true }
    Napi::FunctionReference makeProgress;     // (totalPages, remainingPages)

    // Makes the environment's state with its strings and record makers, freed by the environment's
    // cleanup hook.
    static Addon* create(napi_env env);
    // The environment's cleanup hook: closes every open database and frees the Addon.
    static void cleanup(void* addon);

    // "initialize": the host hands over its five functions.
    napi_value jsInitialize(const Napi::CallbackInfo& info);
};
