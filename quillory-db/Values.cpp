// The value helpers of the binding's edge.
#include "Values.hpp"

#include <cmath>
#include <cstdint>

// The key goes in the descriptor's napi_value name slot, so a string or a symbol both work; with
// napi_enumerable as the only attribute, the property is neither writable nor configurable.
void setFrozen(napi_env env, napi_value object, napi_value key, napi_value value) {
    napi_property_descriptor descriptor = {nullptr, key, nullptr, nullptr, nullptr, value, napi_enumerable, nullptr};
    napi_define_properties(env, object, 1, &descriptor);
}

napi_valuetype typeOf(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) {
        return napi_undefined;
    }
    return type;
}

bool isInt32(napi_env env, napi_value value) {
    if (typeOf(env, value) != napi_number) {
        return false;
    }
    double number = 0;
    napi_get_value_double(env, value, &number);
    // The range is checked before the cast because converting a double outside int32_t's range is
    // undefined behaviour; the negated form also rejects NaN, for which every comparison is false.
    if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
        return false;  // also NaN
    }
    // A round trip through int32_t drops any fraction: 2.5 becomes 2 and then 2.0, which differs
    // from 2.5, so it is rejected, while 7.0 comes back unchanged.
    if (static_cast<double>(static_cast<int32_t>(number)) != number) {
        return false;
    }
    // Negative zero passes both checks above because -0 == 0 and it casts to 0; only its sign bit
    // tells it apart.
    return !(number == 0 && std::signbit(number));
}

bool isBoolean(napi_env env, napi_value value) { return typeOf(env, value) == napi_boolean; }
bool isString(napi_env env, napi_value value) { return typeOf(env, value) == napi_string; }
bool isFunction(napi_env env, napi_value value) { return typeOf(env, value) == napi_function; }

bool isObject(napi_env env, napi_value value) {
    napi_valuetype type = typeOf(env, value);
    return type == napi_object || type == napi_function;
}

bool isBuffer(napi_env env, napi_value value) {
    bool result = false;
    return value != nullptr && napi_is_buffer(env, value, &result) == napi_ok && result;
}

bool boolOf(napi_env env, napi_value value) {
    bool result = false;
    napi_get_value_bool(env, value, &result);
    return result;
}

int32_t int32Of(napi_env env, napi_value value) {
    int32_t result = 0;
    // The result starts at 0 and stays 0 when Node-API rejects a value that is not a number, since
    // the status is not looked at.
    napi_get_value_int32(env, value, &result);
    return result;
}

napi_value undefinedValue(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

napi_value booleanValue(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

napi_value makeRecord(napi_env env, const Napi::FunctionReference& maker, size_t count, const napi_value* values) {
    napi_value undefined = undefinedValue(env);
    napi_value record = nullptr;
    // The maker is called with undefined as its receiver; if it throws, the call fails, and the
    // empty result leaves the exception pending for the caller.
    if (napi_call_function(env, undefined, maker.Value(), count, values, &record) != napi_ok) {
        return nullptr;
    }
    return record;
}

napi_value safeConstruct(napi_env env, const Napi::FunctionReference& constructor) {
    napi_value instance = nullptr;
    if (napi_new_instance(env, constructor.Value(), 0, nullptr, &instance) != napi_ok) {
        return nullptr;
    }
    // Construction also counts as failed when an exception is pending after an ok status, so a
    // caller never gets an instance together with an exception.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending ? nullptr : instance;
}
