// SQL aggregate functions whose start value, step, inverse and result are given by the host, registered
// by a database's "aggregate" method; with an inverse function they also serve as window functions.
#pragma once
#include "CustomFunction.hpp"
#include "JsCall.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <string>

class CustomAggregate : public CustomFunction {
public:
    // Registers the aggregate; with an inverse function SQLite also gets the value and inverse callbacks,
    // which makes it usable as a window function. On failure throws the connection's error and returns
    // false (SQLite has then destroyed the object).
    static bool registerAggregate(napi_env env, Database* db, const std::string& name, napi_value start,
                                  napi_value step, napi_value inverse, napi_value result, int argc,
                                  bool safeIntegers, int flags);

    CustomAggregate(napi_env env, Database* db, const std::string& name, napi_value start, napi_value step,
                    napi_value inverse, napi_value result, bool safeIntegers);
    ~CustomAggregate() override;

    void propagateJSError(sqlite3_context* context) override;

private:
    // SQLite's per-group aggregate context: zero-filled by SQLite when first asked for.
    struct Accumulator {
        napi_ref holder;  // a one-element array holding the accumulated value; null when there is none
        bool initialized;
        bool isWindow;
    };

    static void xStep(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void xInverse(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void xValue(sqlite3_context* context);
    static void xFinal(sqlite3_context* context);
    static void xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, bool inverse);
    static void xValueBase(sqlite3_context* context, bool final);

    // The group's accumulator, started on first use; null when SQLite is out of memory.
    Accumulator* getAccumulator(sqlite3_context* context);
    void destroyAccumulator(sqlite3_context* context);
    napi_value accumulated(Accumulator* accumulator);

    bool invokeResult_;
    bool invokeStart_;
    Napi::FunctionReference inverse_;
    Napi::FunctionReference result_;
    JsCall::Holder start_;  // any value, or the function that makes one per group
};
