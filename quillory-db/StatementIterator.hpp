// The exported class StatementIterator: steps a statement one row per "next" for the host's iteration
// protocol, holding the statement busy until the iteration ends.
#pragma once
#include "Addon.hpp"
#include "TypeGuard.hpp"
#include "Data.hpp"
#include "Database.hpp"

#include <napi.h>
#include <sqlite3.h>

class Statement;

class StatementIterator : public Napi::ObjectWrap<StatementIterator>, public GuardedReceiver<StatementIterator> {
public:
    static inline napi_type_tag typeTag{};
    static Napi::Function Init(Napi::Env env, Addon* addon);

    // Most iterators one database may have live at once.
    static constexpr uint16_t maxActiveIterators = 65535;

    explicit StatementIterator(const Napi::CallbackInfo& info);
    // An iterator collected while live ends its iteration, so its statement and database are released.
    ~StatementIterator() override;

    // Called by the database when it closes: the statement is finalized, so the iteration is simply over.
    void detach();

private:
    napi_value jsNext(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsReturn(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsSymbolIterator(const Napi::CallbackInfo& info, Addon* addon);

    napi_value next(napi_env env, Addon* addon);
    // End the iteration normally (the end record) or with the connection's error (undefined).
    napi_value finish(napi_env env, Addon* addon);
    napi_value fail(napi_env env);
    void release();
    static napi_value endRecord(napi_env env, Addon* addon);

    Statement* statement_ = nullptr;
    // Keeps the statement's JavaScript object, and with it the statement and its database, alive.
    Napi::ObjectReference statementObject_;
    sqlite3_stmt* handle_ = nullptr;
    Database* db_ = nullptr;
    Database::State* state_ = nullptr;
    bool bound_ = false;
    bool safeIntegers_ = false;
    RowMode rowMode_ = RowMode::plain;
    bool live_ = false;
    bool logged_ = false;
};
