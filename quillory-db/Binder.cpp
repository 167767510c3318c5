// Parameter binding: walks one call's arguments and binds each value to its parameter.
#include "Binder.hpp"

#include "Errors.hpp"
#include "Values.hpp"

#include <memory>
#include <string>

namespace {

// Strings up to this many UTF-8 bytes are read without allocating.
constexpr size_t inlineStringBytes = 512;
// A UTF-8 character takes at most 4 bytes: a read that left at least this much room got the whole string.
constexpr size_t longestCharacter = 4;

// Used for three cases: a bind index past the last parameter (SQLITE_RANGE), an array of 2^31 or
// more elements, and a final count above the statement's parameter count.
const char* const tooManyMessage = "Too many parameter values were provided";
const char* const tooBigMessage = "The bound string, buffer, or bigint is too big";

}  // namespace

// ---- BindMap ----

bool BindMap::build(napi_env env, sqlite3_stmt* handle) {
    // Marked built before the loop, so a statement without named parameters keeps no holder and is
    // not scanned a second time.
    built_ = true;
    int count = sqlite3_bind_parameter_count(handle);
    napi_value holder = nullptr;
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(handle, index);
        // Anonymous "?" parameters have no name and get no pair.
        if (name == nullptr) {
            continue;
        }
        // The holder array is made only when the first named parameter turns up, and is held with
        // one strong reference until release.
        if (holder == nullptr) {
            if (napi_create_array(env, &holder) != napi_ok
                || napi_create_reference(env, holder, 1, &holder_) != napi_ok) {
                throwError(env, "Out of memory");
                return false;
            }
        }
        // Drops the prefix character: "$id" and ":id" are both stored as "id", which is the key
        // looked up in a bound object.
        add(env, holder, name + 1, index);
    }
    return true;
}

void BindMap::countParameters(sqlite3_stmt* handle) {
    parameterCount_ = sqlite3_bind_parameter_count(handle);
    // Stops at the first named parameter; only whether any exists matters.
    for (int index = 1; index <= parameterCount_ && !anyNamed_; ++index) {
        anyNamed_ = sqlite3_bind_parameter_name(handle, index) != nullptr;
    }
}

void BindMap::add(napi_env env, napi_value holder, const char* name, int32_t index) {
    // Capacity grows to twice the old one plus 2 (0, 2, 6, 14, ...).
    if (pairs_.size() == pairs_.capacity()) {
        pairs_.reserve(pairs_.capacity() * 2 + 2);
    }
    // The slot is the pair's position in pairs_, so holder[slot] is always the name of
    // pairs_[slot].
    uint32_t slot = static_cast<uint32_t>(pairs_.size());
    napi_value key = nullptr;
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key);
    napi_set_element(env, holder, slot, key);
    pairs_.push_back({slot, index});
}

// Only the holder reference and the pairs are dropped; built_ and the parameter count keep their
// values.
void BindMap::release(napi_env env) {
    if (holder_ != nullptr) {
        napi_delete_reference(env, holder_);
        holder_ = nullptr;
    }
    pairs_.clear();
}

// Null when the statement has no named parameter, because the holder was then never created.
napi_value BindMap::holder(napi_env env) const {
    napi_value result = nullptr;
    if (holder_ != nullptr) {
        napi_get_reference_value(env, holder_, &result);
    }
    return result;
}

napi_value BindMap::name(napi_env env, napi_value holder, const Pair& pair) const {
    napi_value result = nullptr;
    napi_get_element(env, holder, pair.slot, &result);
    return result;
}

// ---- Binder ----

Binder::Binder(sqlite3_stmt* handle, BindMap& map, BindTexts* texts)
    : handle_(handle), map_(map), paramCount_(map.parameterCount(handle)),
      texts_(texts != nullptr ? texts->data() : nullptr) {}

// Every binding error goes through here, so success_ is false whenever an exception was thrown by
// this binder.
bool Binder::fail(napi_env env, napi_value (*thrower)(napi_env, const char*), const char* message) {
    thrower(env, message);
    success_ = false;
    return false;
}

// Example for "SELECT ?, :a, ?": the first call returns 1; the second steps to 2, sees the name
// ":a", steps on to 3 and returns 3.
int Binder::nextAnonymousIndex() {
    // Named parameters are skipped; past the last parameter the name is none too, and binding there fails
    // with SQLITE_RANGE ("too many").
    if (!map_.anyNamed()) {
        // Without named parameters the anonymous indexes are simply consecutive.
        return ++anonIndex_;
    }
    do {
        ++anonIndex_;
    } while (sqlite3_bind_parameter_name(handle_, anonIndex_) != nullptr);
    return anonIndex_;
}

// A number or a string, nearly every value bound, is told by reading it rather than by asking its type
// first. False when binding it failed (an exception is pending); *handled says whether it was one.
bool Binder::bindNumberOrString(napi_env env, napi_value value, int index, bool& handled) {
    handled = true;
    double number = 0;
    // Succeeds only for numbers, so every number, integer or not, binds as a double (5 binds as
    // 5.0).
    if (napi_get_value_double(env, value, &number) == napi_ok) {
        return bound(env, sqlite3_bind_double(handle_, index, number));
    }
    size_t length = 0;
    // What is left of the statement's kept-text room after earlier strings of this same call.
    size_t room = BindTexts::capacity - textsUsed_;
    // The kept room is used only while at least 512 bytes remain; otherwise the string goes
    // through the stack buffer and SQLite copies it.
    if (texts_ != nullptr && room >= inlineStringBytes) {
        char* text = texts_ + textsUsed_;
        // Fails for anything but a string: handled becomes false and the caller looks at the
        // value's type instead.
        if (napi_get_value_string_utf8(env, value, text, room, &length) != napi_ok) {
            handled = false;
            return true;
        }
        // The read is cut to fit the room, so only a read leaving 4 spare bytes is complete: with
        // 1024 bytes of room, a 1019-byte string (1019+1+4=1024) stays, and a 1020-byte one is
        // read again in full.
        if (length + 1 + longestCharacter <= room) {
            // Reserves the string and its terminator, so the next kept string starts after it;
            // SQLITE_STATIC is allowed because the caller clears the bindings before this memory
            // is reused.
            textsUsed_ += length + 1;
            return bound(env, sqlite3_bind_text64(handle_, index, text, length, SQLITE_STATIC, SQLITE_UTF8));
        }
        return bindLongString(env, value, index);
    }
    // The stack buffer dies on return, hence SQLITE_TRANSIENT below so that SQLite copies the
    // text.
    char local[inlineStringBytes];
    if (napi_get_value_string_utf8(env, value, local, sizeof local, &length) != napi_ok) {
        handled = false;
        return true;
    }
    // With 512 bytes, strings up to 507 bytes stay here (507+1+4=512); a 508-byte one is read
    // again in full.
    if (length + 1 + longestCharacter <= sizeof local) {
        return bound(env, sqlite3_bind_text64(handle_, index, local, length, SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    return bindLongString(env, value, index);
}

bool Binder::bindLongString(napi_env env, napi_value value, int index) {
    size_t length = 0;
    // A first read with no buffer yields only the full length in bytes.
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    // One byte more for the terminator, which Node-API writes and counts against the buffer size.
    std::unique_ptr<char[]> text(new char[length + 1]);
    napi_get_value_string_utf8(env, value, text.get(), length + 1, &length);
    return bound(env, sqlite3_bind_text64(handle_, index, text.get(), length, SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Tries the common number or string case first and asks for the type only when that read fails.
bool Binder::bindValue(napi_env env, napi_value value, int index) {
    bool handled = false;
    if (!bindNumberOrString(env, value, index, handled)) {
        return false;
    }
    if (handled) {
        return true;
    }
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    return bindValue(env, value, type, index);
}

bool Binder::bindValue(napi_env env, napi_value value, napi_valuetype type, int index) {
    switch (type) {
        // Reached when the caller already knows the type, as with array elements; the handled flag
        // is not needed then.
        case napi_number:
        case napi_string: {
            bool handled = false;
            return bindNumberOrString(env, value, index, handled);
        }
        case napi_bigint: {
            int64_t integer = 0;
            bool lossless = false;
            // Lossless is false for bigints outside the 64-bit signed range, such as 2n ** 63n,
            // which are refused.
            napi_get_value_bigint_int64(env, value, &integer, &lossless);
            if (!lossless) {
                return fail(env, throwRangeError, tooBigMessage);
            }
            return bound(env, sqlite3_bind_int64(handle_, index, integer));
        }
        case napi_object: {
            bool buffer = false;
            napi_is_buffer(env, value, &buffer);
            if (!buffer) {
                return fail(env, throwTypeError, "SQLite3 can only bind numbers, strings, bigints, buffers, and null");
            }
            void* data = nullptr;
            size_t length = 0;
            napi_get_buffer_info(env, value, &data, &length);
            // A null pointer would bind NULL: an empty Buffer binds an empty blob.
            static const char empty = 0;
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Buffer may change or be
            // collected after binding.
            return bound(env, sqlite3_bind_blob64(handle_, index, data != nullptr ? data : &empty, length,
                                                  SQLITE_TRANSIENT));
        }
        case napi_null:
        case napi_undefined:
            // Undefined binds NULL as well.
            return bound(env, sqlite3_bind_null(handle_, index));
        // Booleans, symbols, functions and externals fall through to the type error below, as does
        // any type not listed.
        case napi_boolean:
        case napi_symbol:
        case napi_function:
        case napi_external:
            break;
    }
    return fail(env, throwTypeError, "SQLite3 can only bind numbers, strings, bigints, buffers, and null");
}

bool Binder::bound(napi_env env, int status) {
    switch (status) {
        case SQLITE_OK:
            return true;
        case SQLITE_NOMEM:
            return fail(env, throwError, "Out of memory");
        case SQLITE_TOOBIG:
            return fail(env, throwRangeError, tooBigMessage);
        case SQLITE_RANGE:
            return fail(env, throwRangeError, tooManyMessage);
        default:
            return fail(env, throwError, "An unexpected error occured while trying to bind parameters");
    }
}

// Plain means created with a null prototype, or with a prototype whose own prototype is null, as
// for an object literal; a class instance has two prototypes before null and is refused.
bool Binder::isPlainObject(napi_env env, napi_value value) {
    bool array = false;
    bool buffer = false;
    napi_is_array(env, value, &array);
    napi_is_buffer(env, value, &buffer);
    if (array || buffer) {
        return false;
    }
    napi_value prototype = nullptr;
    napi_valuetype type = napi_undefined;
    napi_get_prototype(env, value, &prototype);
    napi_typeof(env, prototype, &type);
    if (type == napi_null) {
        return true;
    }
    napi_value grandPrototype = nullptr;
    napi_get_prototype(env, prototype, &grandPrototype);
    napi_typeof(env, grandPrototype, &type);
    return type == napi_null;
}

bool Binder::bindArray(napi_env env, napi_value array, int& count) {
    uint32_t length = 0;
    napi_get_array_length(env, array, &length);
    // Indexes are ints, so arrays of 2^31 elements or more are refused before binding any element.
    if (length >= 2147483648u) {
        return fail(env, throwRangeError, tooManyMessage);
    }
    for (uint32_t element = 0; element < length; ++element) {
        napi_value value = nullptr;
        // A failed element read (a throwing getter, for instance) already leaves its own exception
        // pending, so no message is added.
        if (napi_get_element(env, array, element, &value) != napi_ok) {
            success_ = false;
            return false;
        }
        if (!bindValue(env, value, nextAnonymousIndex())) {
            return false;
        }
        ++count;
    }
    return true;
}

bool Binder::bindObject(napi_env env, napi_value object, int& count) {
    // The name map is built on the first object bound to this statement and reused afterwards.
    if (!map_.isBuilt() && !map_.build(env, handle_)) {
        success_ = false;
        return false;
    }
    napi_value holder = map_.holder(env);
    // Walks the statement's named parameters, not the object's keys: extra keys are ignored, and
    // every named parameter must be an own property.
    for (const BindMap::Pair& pair : map_.pairs()) {
        napi_value name = map_.name(env, holder, pair);
        bool present = false;
        napi_has_own_property(env, object, name, &present);
        if (!present) {
            size_t length = 0;
            napi_get_value_string_utf8(env, name, nullptr, 0, &length);
            std::string message(length, '\0');
            napi_get_value_string_utf8(env, name, message.data(), length + 1, &length);
            message = "Missing named parameter \"" + message + "\"";
            return fail(env, throwRangeError, message.c_str());
        }
        napi_value value = nullptr;
        if (napi_get_property(env, object, name, &value) != napi_ok) {
            success_ = false;
            return false;
        }
        if (!bindValue(env, value, pair.index)) {
            return false;
        }
        ++count;
    }
    return true;
}

bool Binder::bind(const Napi::CallbackInfo& info, size_t argumentCount) {
    napi_env env = info.Env();
    int count = 0;
    bool boundObject = false;
    for (size_t argument = 0; argument < argumentCount; ++argument) {
        napi_value value = info[argument];
        // Saved so that an argument which is neither a number nor a string does not use up the
        // anonymous index that was just tried.
        int anonymousBefore = anonIndex_;
        bool handled = false;
        if (!bindNumberOrString(env, value, nextAnonymousIndex(), handled)) {
            return false;
        }
        if (handled) {
            ++count;
            continue;
        }
        anonIndex_ = anonymousBefore;  // not taken: the value's own kind decides where it goes
        napi_valuetype type = napi_undefined;
        napi_typeof(env, value, &type);
        if (type == napi_object) {
            bool array = false;
            napi_is_array(env, value, &array);
            if (array) {
                if (!bindArray(env, value, count)) {
                    return false;
                }
                continue;
            }
            if (isPlainObject(env, value)) {
                // Only one object may carry named parameters per call.
                if (boundObject) {
                    return fail(env, throwTypeError, "You cannot specify named parameters in two different objects");
                }
                boundObject = true;
                if (!bindObject(env, value, count)) {
                    return false;
                }
                continue;
            }
            // Another object, such as a class instance, is rejected here only if the statement has
            // named parameters; otherwise bindValue throws the general type error.
            if (!isBuffer(env, value)) {
                if (!map_.isBuilt() && !map_.build(env, handle_)) {
                    success_ = false;
                    return false;
                }
                if (!map_.pairs().empty()) {
                    return fail(env, throwTypeError, "Named parameters can only be passed within plain objects");
                }
            }
        }
        // Bigints, Buffers, null, undefined and unsupported values take the next anonymous index;
        // unsupported values fail there.
        if (!bindValue(env, value, type, nextAnonymousIndex())) {
            return false;
        }
        ++count;
    }

    // Example: "SELECT ?, :a" bound with (1, {a: 2}) counts 2 values against 2 parameters and
    // succeeds.
    if (count == paramCount_) {
        return true;
    }
    if (count > paramCount_) {
        return fail(env, throwRangeError, tooManyMessage);
    }
    // When no object was given and the statement has named parameters, the shortfall is reported
    // as missing named parameters: "SELECT :a" bound with no arguments fails this way.
    if (!boundObject) {
        if (!map_.isBuilt() && !map_.build(env, handle_)) {
            success_ = false;
            return false;
        }
        if (!map_.pairs().empty()) {
            return fail(env, throwTypeError, "Missing named parameters");
        }
    }
    return fail(env, throwRangeError, "Too few parameter values were provided");
}
