// Private helpers of the SQLite callbacks that call the host's JavaScript: user functions, aggregates and
// virtual tables.
#pragma once
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace JsCall {

// Argument lists of up to N values live on the stack; longer ones on the heap.
template <size_t N>
class Arguments {
public:
    explicit Arguments(size_t count) : count_(count) {
        if (count > N) {
            heap_.reset(new napi_value[count]);
        }
    }
    napi_value* data() { return heap_ ? heap_.get() : local_; }
    napi_value& operator[](size_t index) { return data()[index]; }
    size_t size() const { return count_; }

private:
    size_t count_;
    napi_value local_[N > 0 ? N : 1] = {};
    std::unique_ptr<napi_value[]> heap_;
};

inline bool exceptionPending(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending;
}

// A failed Node-API call normally leaves the engine's exception pending. Should one fail without doing
// so, a plain error stands in for it: the statement that reaches the host must fail, never report
// success with nothing thrown.
inline void ensureExceptionPending(napi_env env) {
    if (exceptionPending(env)) {
        return;
    }
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    const char* detail = info != nullptr && info->error_message != nullptr ? info->error_message : "unknown failure";
    napi_throw_error(env, nullptr, detail);
}

// Calls a function with an undefined receiver unless one is given; false with an exception pending when
// the call threw or failed.
inline bool call(napi_env env, napi_value function, napi_value receiver, size_t count, const napi_value* values,
                 napi_value* result) {
    if (receiver == nullptr) {
        napi_get_undefined(env, &receiver);
    }
    napi_valuetype type = napi_undefined;
    if (function == nullptr || napi_typeof(env, function, &type) != napi_ok || type != napi_function) {
        if (!exceptionPending(env)) {
            napi_throw_type_error(env, nullptr, "Expected a function");
        }
        return false;
    }
    if (napi_call_function(env, receiver, function, count, values, result) != napi_ok || exceptionPending(env)) {
        ensureExceptionPending(env);
        return false;
    }
    return true;
}

// Keeps values alive across callbacks, in numbered slots. Node-API 9 refuses references to strings and
// numbers, so the values sit in an array that is held by reference.
class Holder {
public:
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { reset(); }

    // False with an exception pending when Node-API failed.
    bool set(napi_env env, napi_value value, uint32_t slot = 0) {
        if (ref_ == nullptr) {
            napi_value array = nullptr;
            if (napi_create_array_with_length(env, 1, &array) != napi_ok
                || napi_create_reference(env, array, 1, &ref_) != napi_ok) {
                ensureExceptionPending(env);
                return false;
            }
            env_ = env;
        }
        napi_value array = nullptr;
        if (napi_get_reference_value(env, ref_, &array) != napi_ok || napi_set_element(env, array, slot, value) != napi_ok) {
            ensureExceptionPending(env);
            return false;
        }
        return true;
    }

    // Empty when nothing is held or Node-API failed.
    napi_value get(napi_env env, uint32_t slot = 0) const {
        napi_value array = nullptr;
        napi_value value = nullptr;
        if (ref_ == nullptr || napi_get_reference_value(env, ref_, &array) != napi_ok
            || napi_get_element(env, array, slot, &value) != napi_ok) {
            return nullptr;
        }
        return value;
    }

    bool holds() const { return ref_ != nullptr; }

    void reset() {
        if (ref_ != nullptr) {
            napi_delete_reference(env_, ref_);
            ref_ = nullptr;
        }
    }

private:
    napi_env env_ = nullptr;
    napi_ref ref_ = nullptr;
};

}  // namespace JsCall
