// Small helpers for JavaScript values at the binding's edge: type checks, constants, frozen properties,
// and calls that make records or instances.
#pragma once
#include <napi.h>

#include <cstddef>
#include <cstdint>

// The value's type; undefined for an empty value or when Node-API fails.
napi_valuetype typeOf(napi_env env, napi_value value);

// True for a number that is whole, within -2^31 .. 2^31 - 1, and not negative zero.
bool isInt32(napi_env env, napi_value value);
bool isBoolean(napi_env env, napi_value value);
bool isString(napi_env env, napi_value value);
bool isFunction(napi_env env, napi_value value);
bool isObject(napi_env env, napi_value value);
bool isBuffer(napi_env env, napi_value value);
// The value of a boolean, or of a number checked with isInt32; false or 0 for anything else.
bool boolOf(napi_env env, napi_value value);
int32_t int32Of(napi_env env, napi_value value);
napi_value undefinedValue(napi_env env);
napi_value booleanValue(napi_env env, bool value);

// Defines an own property that is enumerable only (neither writable nor configurable).
void setFrozen(napi_env env, napi_value object, napi_value key, napi_value value);

// Calls one of the Addon's record makers; empty when Node-API failed.
napi_value makeRecord(napi_env env, const Napi::FunctionReference& maker, size_t count, const napi_value* values);

// Constructs the class with no arguments; empty when construction threw.
napi_value safeConstruct(napi_env env, const Napi::FunctionReference& constructor);
