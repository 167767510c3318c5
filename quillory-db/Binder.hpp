// Binding of the arguments of "run", "get", "all", "iterate" and "bind" to a statement's parameters:
// arrays and plain values fill the anonymous parameters in order, one plain object the named ones.
#pragma once
#include <napi.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Which parameter indexes carry which names; filled once per statement, on first need. The names (without
// their first character, so ":a", "@a" and "$a" share the key "a") live in a holder array, since
// Node-API version 9 refuses references to strings.
class BindMap {
public:
    struct Pair {
        uint32_t slot;   // index of the name in the holder
        int32_t index;   // the parameter's index
    };

    // The statement's parameter count, and whether any parameter has a name: read from SQLite on the
    // statement's first binding, since neither changes, not on every call.
    int parameterCount(sqlite3_stmt* handle) {
        if (parameterCount_ < 0) {
            countParameters(handle);
        }
        return parameterCount_;
    }
    bool anyNamed() const { return anyNamed_; }

    bool isBuilt() const { return built_; }
    // Fills the map from the statement's parameter names; false with an exception pending on failure.
    bool build(napi_env env, sqlite3_stmt* handle);
    void release(napi_env env);

    const std::vector<Pair>& pairs() const { return pairs_; }
    napi_value name(napi_env env, napi_value holder, const Pair& pair) const;
    napi_value holder(napi_env env) const;

private:
    void countParameters(sqlite3_stmt* handle);
    void add(napi_env env, napi_value holder, const char* name, int32_t index);

    int parameterCount_ = -1;
    bool anyNamed_ = false;
    bool built_ = false;
    napi_ref holder_ = nullptr;
    std::vector<Pair> pairs_;
};

// Room for the texts of bindings that are cleared before the call that made them returns ("run", "get",
// "all"): SQLite reads them in place, where it would otherwise copy each one for every call. One per
// statement, which no two calls bind at once (the database is busy while one binds and steps).
class BindTexts {
public:
    static constexpr size_t capacity = 1024;

    char* data() {
        if (!bytes_) {
            bytes_.reset(new char[capacity]);
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<char[]> bytes_;
};

// Binds one call's arguments; made for that call only.
class Binder {
public:
    // Texts are copied by SQLite unless `texts` is given: then those that fit are kept there, and the
    // caller clears the bindings before the call returns and before the next binding of the statement.
    Binder(sqlite3_stmt* handle, BindMap& map, BindTexts* texts = nullptr);

    // True on success; otherwise an exception is pending and the caller clears the bindings.
    bool bind(const Napi::CallbackInfo& info, size_t argumentCount);

private:
    bool bindNumberOrString(napi_env env, napi_value value, int index, bool& handled);
    // A string too long for the inline or kept room, read in full and copied by SQLite.
    bool bindLongString(napi_env env, napi_value value, int index);
    bool bindValue(napi_env env, napi_value value, int index);
    bool bindValue(napi_env env, napi_value value, napi_valuetype type, int index);
    int nextAnonymousIndex();
    bool bindArray(napi_env env, napi_value array, int& count);
    bool bindObject(napi_env env, napi_value object, int& count);
    bool isPlainObject(napi_env env, napi_value value);
    // The outcome of one sqlite3_bind call: true, or false with its exception thrown.
    bool bound(napi_env env, int status);
    bool fail(napi_env env, napi_value (*thrower)(napi_env, const char*), const char* message);

    sqlite3_stmt* handle_;
    BindMap& map_;
    int paramCount_;
    char* texts_ = nullptr;
    size_t textsUsed_ = 0;
    int anonIndex_ = 0;
    bool success_ = true;
};
