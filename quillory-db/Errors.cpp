// Throwing the binding's errors.
#include "Errors.hpp"

#include "Addon.hpp"
#include "FdVfs.hpp"

namespace {

// Throws with a null error code and returns nullptr, so callers can return its result directly.
napi_value throwWith(napi_env env, napi_status (*thrower)(napi_env, const char*, const char*),
                     const char* message) {
    thrower(env, nullptr, message);
    return nullptr;
}

}  // namespace

napi_value throwTypeError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_type_error, message);
}

napi_value throwRangeError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_range_error, message);
}

napi_value throwError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_error, message);
}

void throwSqliteError(napi_env env, Addon* addon, const char* message, int code) {
    // The escapable scope bounds the handles created while the error is built.
    napi_escapable_handle_scope scope = nullptr;
    napi_open_escapable_handle_scope(env, &scope);
    napi_value arguments[2] = {nullptr, nullptr};
    napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &arguments[0]);
    // The host's error class is constructed with the message and the name of the code.
    arguments[1] = addon->strings.codeName(env, code);
    if (addon->errorConstructor.IsEmpty()) {
        // The host calls "initialize" before it opens anything; should it not, the message still arrives.
        napi_throw_error(env, nullptr, message);
    } else {
        napi_value error = nullptr;
        napi_status status = napi_new_instance(env, addon->errorConstructor.Value(), 2, arguments, &error);
        // If the constructor threw, its exception stays pending and is the one thrown.
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (status == napi_ok && !pending) {
            napi_throw(env, error);
        }
    }
    napi_close_escapable_handle_scope(env, scope);
}

void throwSqliteError(napi_env env, Addon* addon, sqlite3* connection) {
    int code = sqlite3_extended_errcode(connection);
    const char* message = nullptr;
    sqlite3_file* file = nullptr;
    // A message that FdVfs recorded on the main database's file, when there is one, is preferred
    // over sqlite3_errmsg.
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr) {
        message = FdVfs::takeRecordedMessage(file, code);
    }
    throwSqliteError(env, addon, message != nullptr ? message : sqlite3_errmsg(connection), code);
}
