// The per-environment state of the binding (Addon), its interned strings and result-code names (CS),
// the type-tag guard every method goes through, and the error helpers all classes share.
#pragma once
#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <unordered_map>

class Database;

// Keys of the interned strings, in the order they are made. Node-API version 9 refuses references to
// strings, so the strings live in one holder array that is held by reference; a key is its index.
enum class Key : uint32_t {
    database,
    reader,
    source,
    memory,
    readonly,
    name,
    next,
    length,
    done,
    value,
    changes,
    lastInsertRowid,
    statement,
    column,
    table,
    type,
    totalPages,
    remainingPages,
};
constexpr uint32_t internedStringCount = 18;

// The interned property keys and SQLite's result-code names.
class CS {
public:
    // Makes the holder with the 18 keys, then the 107 result-code names.
    void build(napi_env env);
    void release(napi_env env);

    napi_value get(napi_env env, Key key) const;
    napi_value get(napi_env env, napi_value holder, Key key) const;
    // The result code's SQLite name, or "UNKNOWN_SQLITE_ERROR_" and the number.
    napi_value codeName(napi_env env, int code) const;
    napi_value holder(napi_env env) const;

private:
    void setCode(napi_env env, napi_value holder, int code, const char* name);

    napi_ref holder_ = nullptr;
    std::unordered_map<int, uint32_t> codes_;  // result code -> index in the holder
};

// State of one JavaScript environment; the callback data of every native method and constructor.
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
    CS cs;
    std::set<Database*> databases;  // the open ones, by address

    // Makers of the small records the methods return ("run"'s result, an iterator's end record, a
    // transfer's progress): each a new plain object whose properties are writable, enumerable and
    // configurable, in the order shown. An object literal in a function costs the engine a fraction of
    // what defining the same properties through Node-API does, and "run" makes one per call.
    Napi::FunctionReference makeRunResult;    // (changes, lastInsertRowid)
    Napi::FunctionReference makeEndRecord;    // () -> { value: undefined, done: true }
    Napi::FunctionReference makeProgress;     // (totalPages, remainingPages)

    // The environment's cleanup hook: closes every open database and frees the Addon.
    static void cleanup(void* addon);

    napi_value jsInitialize(const Napi::CallbackInfo& info);
};

// Throws a new TypeError, RangeError or Error without a code property; returns an empty value for the
// caller to return at once.
napi_value throwTypeError(napi_env env, const char* message);
napi_value throwRangeError(napi_env env, const char* message);
napi_value throwError(napi_env env, const char* message);

// Throws a SQLite error built with the host's error class from the message and the code's name. When
// the error class itself throws, that exception is left pending instead.
void throwSqliteError(napi_env env, Addon* addon, const char* message, int code);
// Throws the connection's current error, preferring the message that the descriptor file system
// recorded for the same result code during the current operation.
void throwSqliteError(napi_env env, Addon* addon, sqlite3* connection);

// Defines an own property that is enumerable only (neither writable nor configurable).
void setFrozen(napi_env env, napi_value object, napi_value key, napi_value value);

// True for a number that is whole, within -2^31 .. 2^31 - 1, and not negative zero.
bool isInt32(napi_env env, napi_value value);
bool isBoolean(napi_env env, napi_value value);
bool isString(napi_env env, napi_value value);
bool isFunction(napi_env env, napi_value value);
bool isObject(napi_env env, napi_value value);
bool isBuffer(napi_env env, napi_value value);
napi_value undefinedValue(napi_env env);
napi_value booleanValue(napi_env env, bool value);

// Calls one of the Addon's record makers; empty when Node-API failed.
napi_value makeRecord(napi_env env, const Napi::FunctionReference& maker, size_t count, const napi_value* values);

// Constructs the class with no arguments; empty when construction threw.
napi_value safeConstruct(napi_env env, const Napi::FunctionReference& constructor);

// Builds an instance of T from inside a native method: T's constructor takes this call's arguments and
// receiver through takePrivilegedCall. Undefined when the constructor threw.
template <class T>
napi_value constructPrivileged(const Napi::CallbackInfo& info, Addon* addon, const Napi::FunctionReference& constructor) {
    addon->privilegedInfo = &info;
    addon->privilegedClass = &T::typeTag;
    napi_value instance = safeConstruct(info.Env(), constructor);
    addon->privilegedInfo = nullptr;
    addon->privilegedClass = nullptr;
    return instance != nullptr ? instance : undefinedValue(info.Env());
}

// The first step of T's constructor: the call of the native method that is constructing T, taken so that
// no constructor that the caller's JavaScript reaches later in the construction (a binding getter, a
// virtual-table factory) finds it. Null, after throwing the refusal as a type error, when JavaScript
// called the constructor itself.
template <class T>
const Napi::CallbackInfo* takePrivilegedCall(const Napi::CallbackInfo& info, const char* refusal) {
    Addon* addon = static_cast<Addon*>(info.Data());
    const Napi::CallbackInfo* call = addon->privilegedClass == &T::typeTag ? addon->privilegedInfo : nullptr;
    addon->privilegedInfo = nullptr;
    addon->privilegedClass = nullptr;
    if (call == nullptr) {
        throwTypeError(info.Env(), refusal);
    }
    return call;
}

// The instance of class T that last passed the guard of T's methods on this thread. A loop that calls
// one object (an iterator's "next", a statement's "run") then pays the type-tag and unwrap lookups,
// two private-property reads of the engine, once instead of on every call. The instance forgets
// itself when it is destroyed (see GuardedReceiver), and counts only in the environment it was
// checked in.
template <class T>
struct LastReceiver {
    static inline thread_local napi_env env = nullptr;
    static inline thread_local void* instance = nullptr;  // the GuardedReceiver<T> part of a live T
};

// The base of every class whose methods are entered through typeSafeCallback.
template <class T>
class GuardedReceiver {
protected:
    GuardedReceiver() = default;
    ~GuardedReceiver() {
        if (LastReceiver<T>::instance == this) {
            LastReceiver<T>::instance = nullptr;
        }
    }
};

// The entry of every method and getter: checks that the receiver carries T's type tag ("Illegal
// invocation" otherwise), unwraps it, and calls the member with the call and the Addon. The receiver
// that passed last is recognised by identity alone: it was tagged and wrapped by this module, and
// neither can be undone while it lives.
template <class T, napi_value (T::*method)(const Napi::CallbackInfo&, Addon*)>
napi_value typeSafeCallback(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    napi_value self = info.This();
    if (self != nullptr && LastReceiver<T>::instance != nullptr && LastReceiver<T>::env == env) {
        T* last = static_cast<T*>(static_cast<GuardedReceiver<T>*>(LastReceiver<T>::instance));
        napi_value lastObject = last->Value();  // empty once the engine has collected it
        bool same = false;
        if (lastObject != nullptr && napi_strict_equals(env, lastObject, self, &same) == napi_ok && same) {
            return (last->*method)(info, static_cast<Addon*>(info.Data()));
        }
    }
    napi_valuetype type = napi_undefined;
    bool tagged = false;
    // The type check comes first: the tag check converts its argument to an object, which throws for
    // undefined and null.
    if (self == nullptr || napi_typeof(env, self, &type) != napi_ok || (type != napi_object && type != napi_function)
        || napi_check_object_type_tag(env, self, &T::typeTag, &tagged) != napi_ok || !tagged) {
        return throwTypeError(env, "Illegal invocation");
    }
    void* native = nullptr;
    if (napi_unwrap(env, self, &native) != napi_ok || native == nullptr) {
        return undefinedValue(env);
    }
    T* instance = static_cast<T*>(native);
    LastReceiver<T>::env = env;
    LastReceiver<T>::instance = static_cast<GuardedReceiver<T>*>(instance);
    return (instance->*method)(info, static_cast<Addon*>(info.Data()));
}

// A prototype method or instance getter entry whose callback data is the Addon.
template <class T, napi_value (T::*method)(const Napi::CallbackInfo&, Addon*)>
napi_property_descriptor methodDescriptor(const char* name, Addon* addon) {
    return {name, nullptr, typeSafeCallback<T, method>, nullptr, nullptr, nullptr,
            static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), addon};
}

template <class T, napi_value (T::*getter)(const Napi::CallbackInfo&, Addon*)>
napi_property_descriptor getterDescriptor(const char* name, Addon* addon) {
    return {name, nullptr, nullptr, typeSafeCallback<T, getter>, nullptr, nullptr, napi_enumerable, addon};
}

// Draws the four classes' type tags from the system random device, once per process.
void drawTypeTags();

// Runs when the module is loaded into an environment: defines the classes and "initialize".
napi_value initAll(napi_env env, napi_value exports);
