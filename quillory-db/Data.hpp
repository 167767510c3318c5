// Conversion between SQLite values and JavaScript values, and the four row shapes of a statement:
// plain objects through the host's row factory, single values, nested objects, and arrays.
#pragma once
#include "Addon.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

enum class RowMode : uint8_t { plain = 0, pluck = 1, expand = 2, raw = 3 };

// How a user function or virtual table words and reports a bad value that JavaScript returned.
class DataConverter {
public:
    // Reports to SQLite that the JavaScript side failed, and remembers the failure on the database.
    virtual void propagateJSError(sqlite3_context* context) = 0;
    // The text that begins the message about a bad returned value.
    virtual std::string getDataErrorPrefix() = 0;

protected:
    ~DataConverter() = default;
};

// Builds object rows through a row factory made by the host once per (re)preparation of the statement,
// and raw rows through the host's array builder.
class RowBuilder {
public:
    RowBuilder(napi_env env, const Napi::FunctionReference& factoryBuilder,
               const Napi::FunctionReference& arrayBuilder);

    // The current row as an object; empty with the exception pending when the factory threw.
    napi_value getRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers);
    // The current row as an array.
    napi_value getRawRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers);

private:
    Napi::FunctionReference factoryBuilder_;
    Napi::FunctionReference factory_;
    Napi::FunctionReference arrayBuilder_;
    uint32_t columnCount_ = 0;
    int32_t reprepareCount_ = -1;  // so that the first object row always makes a factory
};

namespace Data {

// Rows of up to this many columns are built without allocating the value array.
constexpr int inlineColumns = 16;

napi_value getValueJS(napi_env env, sqlite3_value* value, bool safeIntegers);
napi_value getValueJS(napi_env env, sqlite3_stmt* handle, int column, bool safeIntegers);
napi_value getExpandedRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers, Addon* addon);
napi_value getRowJS(napi_env env, RowBuilder& builder, sqlite3_stmt* handle, bool safeIntegers, RowMode mode,
                    Addon* addon);

// Sets a user function's or virtual-table column's result from a JavaScript value; a value SQLite cannot
// take throws the converter's type or range error and is propagated through it.
void resultValueFromJS(napi_env env, sqlite3_context* context, napi_value value, DataConverter& converter);

}  // namespace Data
