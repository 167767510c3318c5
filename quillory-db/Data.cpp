// Conversion of SQLite values to JavaScript and back, and the row shapes built from them.
#include "Data.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// A value array that lives on the stack for rows of up to Data::inlineColumns columns.
class ValueArray {
public:
    // Counts up to inlineColumns use the inline array and allocate nothing. Larger counts get a
    // heap array that is freed with the object.
    explicit ValueArray(size_t count) {
        if (count > std::size(local_)) {
            heap_.reset(new napi_value[count]);
        }
    }
    napi_value* data() { return heap_ ? heap_.get() : local_; }

private:
    // Left uninitialised: every caller fills all count slots before passing data() to a call.
    napi_value local_[Data::inlineColumns];
    std::unique_ptr<napi_value[]> heap_;
};

// For example, 42 takes the int32 path and 2^40 becomes an exact double. 2^60+1 becomes a double
// and rounds, because doubles hold integers exactly only up to 2^53. With safeIntegers on, every
// integer becomes a bigint.
napi_value integerValue(napi_env env, sqlite3_int64 value, bool safeIntegers) {
    napi_value result = nullptr;
    if (safeIntegers) {
        napi_create_bigint_int64(env, value, &result);
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        // The same number either way; a small integer is cheaper for the engine to make and to use.
        napi_create_int32(env, static_cast<int32_t>(value), &result);
    } else {
        napi_create_double(env, static_cast<double>(value), &result);
    }
    return result;
}

napi_value bufferCopy(napi_env env, const void* data, size_t length) {
    napi_value result = nullptr;
    // SQLite may return a null pointer for a zero-length blob. For length 0 nothing is read and an
    // empty buffer is made.
    napi_create_buffer_copy(env, length, length != 0 ? data : nullptr, nullptr, &result);
    return result;
}

napi_value nullValue(napi_env env) {
    napi_value result = nullptr;
    napi_get_null(env, &result);
    return result;
}

// Tests eight bytes at a time by reading each word with memcpy and masking its high bits. For 11
// bytes, one word is tested and the last 3 bytes are OR-ed into rest. A rest below 0x80 means none
// of them had its high bit set.
bool isAscii(const unsigned char* text, size_t bytes) {
    constexpr uint64_t highBits = 0x8080808080808080u;
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= bytes; at += sizeof(uint64_t)) {
        uint64_t word = 0;
        std::memcpy(&word, text + at, sizeof word);
        if ((word & highBits) != 0) {
            return false;
        }
    }
    unsigned char rest = 0;
    for (; at < bytes; ++at) {
        rest |= text[at];
    }
    return rest < 0x80;
}

// ASCII text, nearly every text a catalog holds, is the same string read as Latin-1, which the engine
// copies as it is instead of decoding it.
napi_value stringOf(napi_env env, const unsigned char* text, int bytes) {
    napi_value result = nullptr;
    size_t length = static_cast<size_t>(bytes);
    // A null text pointer gives an empty string.
    if (text == nullptr) {
        napi_create_string_utf8(env, "", 0, &result);
    } else if (isAscii(text, length)) {
        napi_create_string_latin1(env, reinterpret_cast<const char*>(text), length, &result);
    } else {
        napi_create_string_utf8(env, reinterpret_cast<const char*>(text), length, &result);
    }
    return result;
}

// The row builders are JavaScript functions set by the host. Until they are set, reading a row
// throws this error, and the caller returns null with the exception pending.
bool functionMissing(napi_env env, const Napi::FunctionReference& function) {
    if (function.IsEmpty()) {
        napi_throw_error(env, nullptr, "The host has not called initialize()");
        return true;
    }
    return false;
}

}  // namespace

// ---- SQLite to JavaScript ----

napi_value Data::getValueJS(napi_env env, sqlite3_value* value, bool safeIntegers) {
    // Any type other than INTEGER, FLOAT, TEXT and BLOB, that is SQL NULL, becomes JavaScript
    // null.
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            return integerValue(env, sqlite3_value_int64(value), safeIntegers);
        case SQLITE_FLOAT: {
            napi_value result = nullptr;
            napi_create_double(env, sqlite3_value_double(value), &result);
            return result;
        }
        case SQLITE_TEXT: {
            // The text first, then its length: asking for the length first could convert it twice.
            const unsigned char* text = sqlite3_value_text(value);
            return stringOf(env, text, sqlite3_value_bytes(value));
        }
        case SQLITE_BLOB: {
            // The blob is read before its length, for the same reason as the text above.
            const void* blob = sqlite3_value_blob(value);
            return bufferCopy(env, blob, static_cast<size_t>(sqlite3_value_bytes(value)));
        }
        default:
            return nullValue(env);
    }
}

// The column is looked up once for all that is read of it: each of SQLite's column accessors looks it up
// anew, and a value is read as its type and then its contents (a text as its bytes and its length).
napi_value Data::getValueJS(napi_env env, sqlite3_stmt* handle, int column, bool safeIntegers) {
    return getValueJS(env, sqlite3_column_value(handle, column), safeIntegers);
}

// Defines an ordinary own property (writable, enumerable, configurable), as an object literal would: no
// setter of the prototypes runs, and a key "__proto__" is a property like any other.
static void defineOwn(napi_env env, napi_value object, napi_value key, napi_value value) {
    napi_property_descriptor descriptor = {nullptr, key, nullptr, nullptr, nullptr, value, napi_default_jsproperty,
                                           nullptr};
    napi_define_properties(env, object, 1, &descriptor);
}

// Groups columns under their source table's name. For example, SELECT t.x, u.x, 1 AS y FROM t, u
// gives { t: { x }, u: { x }, $: { y } }. A column with no table, such as an expression, goes
// under "$".
napi_value Data::getExpandedRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers, Addon*) {
    napi_value row = nullptr;
    napi_create_object(env, &row);
    int count = sqlite3_column_count(handle);
    for (int column = 0; column < count; ++column) {
        const char* table = sqlite3_column_table_name(handle, column);
        napi_value key = nullptr;
        napi_create_string_utf8(env, table != nullptr ? table : "$", NAPI_AUTO_LENGTH, &key);
        bool present = false;
        // An own-property check is used so that an inherited name, such as toString, is never
        // taken for a table's object.
        napi_has_own_property(env, row, key, &present);
        napi_value inner = nullptr;
        if (present) {
            napi_get_property(env, row, key, &inner);  // an own data property: no getter runs
        } else {
            napi_create_object(env, &inner);
            defineOwn(env, row, key, inner);
        }
        napi_value name = nullptr;
        napi_create_string_utf8(env, sqlite3_column_name(handle, column), NAPI_AUTO_LENGTH, &name);
        // A later column with the same name from the same table redefines the property, so its
        // value replaces the earlier one.
        defineOwn(env, inner, name, getValueJS(env, handle, column, safeIntegers));
    }
    return row;
}

napi_value Data::getRowJS(napi_env env, RowBuilder& builder, sqlite3_stmt* handle, bool safeIntegers, RowMode mode,
                          Addon* addon) {
    switch (mode) {
        case RowMode::plain:
            return builder.getRowJS(env, handle, safeIntegers);
        case RowMode::pluck:
            // Pluck mode returns only the first column's value and ignores any further columns.
            return getValueJS(env, handle, 0, safeIntegers);
        case RowMode::expand:
            return getExpandedRowJS(env, handle, safeIntegers, addon);
        case RowMode::raw:
            return builder.getRawRowJS(env, handle, safeIntegers);
    }
    return nullptr;
}

// ---- RowBuilder ----

RowBuilder::RowBuilder(napi_env env, const Napi::FunctionReference& factoryBuilder,
                       const Napi::FunctionReference& arrayBuilder) {
    // Each given builder gets a reference of its own here. An empty one stays empty, and
    // functionMissing reports it when it is first needed.
    if (!factoryBuilder.IsEmpty()) {
        factoryBuilder_ = Napi::Persistent(Napi::Function(env, factoryBuilder.Value()));
    }
    if (!arrayBuilder.IsEmpty()) {
        arrayBuilder_ = Napi::Persistent(Napi::Function(env, arrayBuilder.Value()));
    }
}

napi_value RowBuilder::getRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    // The row factory is built from the column names once, and rebuilt only when this count
    // changes or no factory exists yet. For example, a statement re-prepared after ALTER TABLE
    // goes from count 0 to 1 and gets a factory for its new names.
    int reprepareCount = sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (reprepareCount != reprepareCount_ || factory_.IsEmpty()) {
        // A schema change made SQLite re-prepare the statement: its columns may have changed.
        if (functionMissing(env, factoryBuilder_)) {
            return nullptr;
        }
        columnCount_ = static_cast<uint32_t>(sqlite3_column_count(handle));
        ValueArray names(columnCount_);
        for (uint32_t column = 0; column < columnCount_; ++column) {
            napi_create_string_utf8(env, sqlite3_column_name(handle, static_cast<int>(column)), NAPI_AUTO_LENGTH,
                                    &names.data()[column]);
        }
        napi_value factory = nullptr;
        // The column names are passed to the builder as separate arguments, and it returns the
        // function that turns one row's values into a row. A throw returns null with the exception
        // pending.
        if (napi_call_function(env, undefined, factoryBuilder_.Value(), columnCount_, names.data(), &factory)
            != napi_ok) {
            return nullptr;
        }
        factory_ = Napi::Persistent(Napi::Function(env, factory));
        // Stored only after the new factory exists, so a failure above is tried again on the next
        // row.
        reprepareCount_ = reprepareCount;
    }
    ValueArray values(columnCount_);
    for (uint32_t column = 0; column < columnCount_; ++column) {
        values.data()[column] = Data::getValueJS(env, handle, static_cast<int>(column), safeIntegers);
    }
    napi_value row = nullptr;
    if (napi_call_function(env, undefined, factory_.Value(), columnCount_, values.data(), &row) != napi_ok) {
        return nullptr;
    }
    return row;
}

napi_value RowBuilder::getRawRowJS(napi_env env, sqlite3_stmt* handle, bool safeIntegers) {
    if (functionMissing(env, arrayBuilder_)) {
        return nullptr;
    }
    // Unlike getRowJS, the column count is read on every row, so a re-prepared statement needs no
    // bookkeeping here.
    columnCount_ = static_cast<uint32_t>(sqlite3_column_count(handle));
    ValueArray values(columnCount_);
    for (uint32_t column = 0; column < columnCount_; ++column) {
        values.data()[column] = Data::getValueJS(env, handle, static_cast<int>(column), safeIntegers);
    }
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value row = nullptr;
    if (napi_call_function(env, undefined, arrayBuilder_.Value(), columnCount_, values.data(), &row) != napi_ok) {
        return nullptr;
    }
    return row;
}

// ---- JavaScript to SQLite ----

void Data::resultValueFromJS(napi_env env, sqlite3_context* context, napi_value value, DataConverter& converter) {
    // A null value handle becomes SQL NULL.
    if (value == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    switch (type) {
        case napi_number: {
            double number = 0;
            // Every JavaScript number becomes REAL, including whole numbers: 3 is stored as 3.0.
            napi_get_value_double(env, value, &number);
            sqlite3_result_double(context, number);
            return;
        }
        case napi_bigint: {
            int64_t integer = 0;
            bool lossless = false;
            // lossless is false when the bigint does not fit in int64, for example 2n ** 63n. That
            // value is refused with a RangeError that carries the converter's prefix.
            napi_get_value_bigint_int64(env, value, &integer, &lossless);
            if (lossless) {
                sqlite3_result_int64(context, integer);
                return;
            }
            std::string message = converter.getDataErrorPrefix() + " a bigint that was too big";
            napi_throw_range_error(env, nullptr, message.c_str());
            converter.propagateJSError(context);
            return;
        }
        case napi_string: {
            size_t length = 0;
            // Two passes: the first measures the UTF-8 length and the second copies.
            // SQLITE_TRANSIENT makes SQLite copy the text before the buffer is freed on return.
            napi_get_value_string_utf8(env, value, nullptr, 0, &length);
            std::unique_ptr<char[]> text(new char[length + 1]);
            napi_get_value_string_utf8(env, value, text.get(), length + 1, &length);
            sqlite3_result_text64(context, text.get(), length, SQLITE_TRANSIENT, SQLITE_UTF8);
            return;
        }
        case napi_null:
        case napi_undefined:
            sqlite3_result_null(context);
            return;
        case napi_object: {
            bool buffer = false;
            napi_is_buffer(env, value, &buffer);
            if (buffer) {
                void* data = nullptr;
                size_t length = 0;
                napi_get_buffer_info(env, value, &data, &length);
                static const char empty = 0;
                // A zero-length buffer may report a null data pointer. The static byte keeps the
                // pointer non-null, so the result is a zero-length blob rather than NULL.
                sqlite3_result_blob64(context, data != nullptr ? data : &empty, length, SQLITE_TRANSIENT);
                return;
            }
            // Any object that is not a buffer, arrays and dates included, falls through to the
            // invalid-value error.
            break;
        }
        case napi_boolean:
        case napi_symbol:
        case napi_function:
        case napi_external:
            break;
    }
    // Booleans are refused too, not turned into 1. For example, a function named f returning true
    // throws the TypeError "User-defined function f() returned an invalid value".
    std::string message = converter.getDataErrorPrefix() + " an invalid value";
    napi_throw_type_error(env, nullptr, message.c_str());
    converter.propagateJSError(context);
}
