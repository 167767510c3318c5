// The errors the binding throws: argument and state errors as plain TypeError, RangeError or Error, and
// SQLite's errors built with the host's error class.
#pragma once
#include <node_api.h>
#include <sqlite3.h>

struct Addon;

// Throws a new TypeError, RangeError or Error without a code property; returns an empty value for the
// caller to return at once.
napi_value throwTypeError(napi_env env, const char* message);
napi_value throwRangeError(napi_env env, const char* message);
napi_value throwError(napi_env env, const char* message);

// Throws a SQLite error built with the host's error class from the message and the code's name. When
// the error class itself throws, that exception is left pending instead.
void throwSqliteError(napi_env env, Addon* addon, const char* message, int code);
// Throws the connection's current error, preferring the message that the descriptor file system
// recorded for the same result code during the current operation.
void throwSqliteError(napi_env env, Addon* addon, sqlite3* connection);
