// Privileged construction: Statement, StatementIterator and Backup are built only from inside the native
// method that makes them ("prepare", "iterate", "backup"), whose call their constructor reads.
#pragma once
#include "Addon.hpp"
#include "Errors.hpp"
#include "Values.hpp"

#include <napi.h>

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
