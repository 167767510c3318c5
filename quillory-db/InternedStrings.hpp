// The strings of one environment that the binding uses again and again: the property keys it reads and
// defines, and the names of SQLite's result codes that its errors carry.
#pragma once
#include <node_api.h>

#include <cstdint>
#include <unordered_map>

// Keys of the interned property keys, in the order they are made. Node-API version 9 refuses references
// to strings, so the strings live in one holder array that is held by reference; a key is its index.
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
constexpr uint32_t internedKeyCount = 18;

class InternedStrings {
public:
    // Makes the holder with the 18 keys, then the 107 result-code names.
    void build(napi_env env);
    void release(napi_env env);

    napi_value get(napi_env env, Key key) const;
    // The same, from a holder already fetched, for a caller that needs several keys.
    napi_value get(napi_env env, napi_value holder, Key key) const;
    napi_value holder(napi_env env) const;
    // The result code's SQLite name, or "UNKNOWN_SQLITE_ERROR_" and the number.
    napi_value codeName(napi_env env, int code) const;

private:
    void addCodeName(napi_env env, napi_value holder, int code, const char* name);

    napi_ref holder_ = nullptr;
    std::unordered_map<int, uint32_t> codes_;  // result code -> index in the holder
};
