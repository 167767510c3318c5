// The entry of every method and getter of the four classes: the type-tag check of the receiver
// ("Illegal invocation"), its unwrapping, and the property descriptors that route through them.
#pragma once
#include "Errors.hpp"
#include "Values.hpp"

#include <napi.h>

struct Addon;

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
