// The exported class Statement: one prepared statement of a Database, run once, read, bound and
// iterated, with its row shape and integer representation.
#pragma once
#include "Addon.hpp"
#include "TypeGuard.hpp"
#include "Binder.hpp"
#include "Data.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>

class Database;

// What a statement owns beside its handle: its parameter names, its row builder and its id.
struct StatementExtras {
    StatementExtras(napi_env env, Addon* addon, uint64_t id);

    BindMap bindMap;
    BindTexts bindTexts;
    RowBuilder builder;
    uint64_t id;
};

class Statement : public Napi::ObjectWrap<Statement>, public GuardedReceiver<Statement> {
public:
    static inline napi_type_tag typeTag{};
    static Napi::Function Init(Napi::Env env, Addon* addon);

    explicit Statement(const Napi::CallbackInfo& info);
    ~Statement() override;

    uint64_t id() const { return extras_ ? extras_->id : 0; }
    Database* database() const { return db_; }
    sqlite3_stmt* handle() const { return handle_; }
    bool isReader() const { return reader_; }
    bool isBound() const { return bound_; }
    bool isBusy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }
    bool safeIntegers() const { return safeIntegers_; }
    RowMode rowMode() const { return rowMode_; }
    RowBuilder& rowBuilder() { return extras_->builder; }

    // Called by the database when it closes: the handle is finalized and the statement is no longer live.
    void finalizeHandle();

    // Binds a call's parameters unless the statement is bound (then any argument is refused); false with
    // an exception pending on failure, after clearing the bindings. `oneCall` says that the bindings are
    // cleared before the calling method returns, so that SQLite may read their texts in place.
    bool bindParameters(const Napi::CallbackInfo& info, bool oneCall = false);
    bool beginReading(const Napi::CallbackInfo& info);

private:
    napi_value jsRun(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsGet(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsAll(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsIterate(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsBind(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsPluck(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsExpand(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsRaw(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsSafeIntegers(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsColumns(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsToString(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsBusy(const Napi::CallbackInfo& info, Addon* addon);

    napi_value setRowMode(const Napi::CallbackInfo& info, RowMode mode, const char* notReaderMessage);
    // The gate of "run", "get" and "all": open, database not busy, statement not busy.
    bool requireRunnable(napi_env env);
    void clearBindingsUnlessBound();

    Database* db_ = nullptr;
    // Keeps the database's JavaScript object, and so the Database, alive as long as this statement.
    Napi::ObjectReference databaseObject_;
    sqlite3_stmt* handle_ = nullptr;
    std::unique_ptr<StatementExtras> extras_;
    bool live_ = false;
    bool busy_ = false;
    bool bound_ = false;
    bool safeIntegers_ = false;
    RowMode rowMode_ = RowMode::plain;
    bool reader_ = false;
};
