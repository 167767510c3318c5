// The exported class Database: one SQLite connection, its state flags, and the bookkeeping of its
// statements, iterators and backups.
#pragma once
#include "Addon.hpp"
#include "TypeGuard.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>
#include <set>

class Statement;
class StatementIterator;
class Backup;

class Database : public Napi::ObjectWrap<Database>, public GuardedReceiver<Database> {
public:
    // The gates' messages, shared by every class whose methods need an open or idle connection.
    static constexpr const char* notOpenMessage = "The database connection is not open";
    static constexpr const char* busyMessage = "This database connection is busy executing a query";

    // The flags that statements, iterators, backups and callbacks of this connection read and write.
    struct State {
        bool open = false;
        bool busy = false;                // a call is inside SQLite for this connection; re-entry is refused
        bool defaultSafeIntegers = false;
        bool unsafe = false;
        bool jsErrorPending = false;      // a JavaScript callback threw and its exception may be pending
        bool logging = false;
        uint16_t activeIterators = 0;
        Addon* addon = nullptr;
    };

    struct CompareStatement {
        bool operator()(const Statement* a, const Statement* b) const;
    };
    struct CompareBackup {
        bool operator()(const Backup* a, const Backup* b) const;
    };

    static inline napi_type_tag typeTag{};
    static Napi::Function Init(Napi::Env env, Addon* addon);

    explicit Database(const Napi::CallbackInfo& info);
    ~Database() override;

    sqlite3* handle() const { return handle_; }
    State& state() { return state_; }

    void addStatement(Statement* statement);
    void removeStatement(Statement* statement);
    void addBackup(Backup* backup);
    void removeBackup(Backup* backup);
    void addIterator(StatementIterator* iterator);
    void removeIterator(StatementIterator* iterator);

    // Finalizes every statement, finishes every backup, ends every live iterator's claim on its
    // statement, and closes the connection. Does nothing when the database is not open.
    void closeHandles();

    // Passes the statement's text (with bound values expanded) to the logger; true when the logger threw,
    // in which case the exception is pending and jsErrorPending is set.
    bool log(napi_env env, sqlite3_stmt* statement);

    // Throws the connection's error, unless a JavaScript callback's exception is already pending: then
    // throws nothing. Clears jsErrorPending either way; a flag left from a callback whose failure SQLite
    // ignored, with no exception pending now, hides nothing. The connection is held busy while the error is built, so
    // the caller's statement is still there when this returns.
    void throwDatabaseError(napi_env env);
    // As throwDatabaseError, after a registration call that failed with the status: SQLite's own argument
    // checks (too many arguments, a name too long) fail without setting the connection's error, and then
    // the status's own text is thrown instead of whatever the connection last reported.
    void throwRegistrationError(napi_env env, int status);

    // Loads a serialized image into the connection's "main"; false after throwing.
    static bool deserialize(napi_env env, napi_value buffer, Addon* addon, sqlite3* connection, bool readonly);

    // Checks shared by the methods: throw the gate's type error and return false when refused.
    bool requireOpen(napi_env env);
    bool requireNotBusy(napi_env env);

private:
    napi_value jsPrepare(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsExec(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsBackup(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsSerialize(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsFunction(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsAggregate(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsTable(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsLoadExtension(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsClose(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsDefaultSafeIntegers(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsUnsafeMode(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsOpen(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsInTransaction(const Napi::CallbackInfo& info, Addon* addon);

    bool open(const Napi::CallbackInfo& info, Addon* addon);
    // Whether a callback of this connection threw and its exception is still pending; clears the flag.
    bool takeCallbackException(napi_env env);

    sqlite3* handle_ = nullptr;
    State state_;
    Napi::FunctionReference logger_;
    std::set<Statement*, CompareStatement> statements_;
    std::set<Backup*, CompareBackup> backups_;
    // Live iterators, so that closing the connection can release them before their statements go.
    std::set<StatementIterator*> iterators_;
};
