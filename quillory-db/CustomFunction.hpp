// SQL scalar functions whose bodies are JavaScript functions of the host, registered by a database's
// "function" method. The object is SQLite's user data for the function and lives until SQLite destroys it.
#pragma once
#include "Data.hpp"
#include "Database.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <string>

class CustomFunction : public DataConverter {
public:
    // The SQLite flags of a function: UTF-8, plus deterministic and direct-only when asked.
    static int flags(bool deterministic, bool directOnly);
    // The safe-integer choice of a registration or a virtual table: 0 off, above 1 the database's default
    // now, any other value on.
    static bool safeIntegersFrom(int32_t choice, const Database::State& state);

    // Registers a scalar function on the database's connection; on failure throws the connection's
    // error and returns false (SQLite has then destroyed the function object).
    static bool registerFunction(napi_env env, Database* db, const std::string& name, napi_value fn, int argc,
                                 bool safeIntegers, int flags);

    CustomFunction(napi_env env, Database* db, const std::string& name, napi_value fn, bool safeIntegers);
    virtual ~CustomFunction();
    CustomFunction(const CustomFunction&) = delete;
    CustomFunction& operator=(const CustomFunction&) = delete;

    void propagateJSError(sqlite3_context* context) override;
    std::string getDataErrorPrefix() override;

    static void xDestroy(void* self);

protected:
    static void xFunc(sqlite3_context* context, int argc, sqlite3_value** argv);

    std::string name_;
    Database* db_;
    napi_env env_;
    Napi::FunctionReference fn_;  // for an aggregate: its step function
    bool safeIntegers_;
};
