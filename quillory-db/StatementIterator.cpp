// The StatementIterator class: one row per "next", with the statement held busy until the iteration ends.
#include "StatementIterator.hpp"

#include "Errors.hpp"
#include "FdVfs.hpp"
#include "PrivilegedConstruction.hpp"
#include "Statement.hpp"
#include "Values.hpp"

Napi::Function StatementIterator::Init(Napi::Env env, Addon* addon) {
    // The host's own Symbol.iterator, as it is when the module is loaded.
    napi_value iteratorSymbol = env.Global().Get("Symbol").As<Napi::Object>().Get("iterator");
    napi_property_descriptor symbolIterator =
        methodDescriptor<StatementIterator, &StatementIterator::jsSymbolIterator>(nullptr, addon);
    symbolIterator.name = iteratorSymbol;
    return DefineClass(env, "StatementIterator",
                       {
                           methodDescriptor<StatementIterator, &StatementIterator::jsNext>("next", addon),
                           methodDescriptor<StatementIterator, &StatementIterator::jsReturn>("return", addon),
                           symbolIterator,
                       },
                       addon);
}

StatementIterator::StatementIterator(const Napi::CallbackInfo& info) : Napi::ObjectWrap<StatementIterator>(info) {
    napi_env env = info.Env();
    Addon* addon = static_cast<Addon*>(info.Data());
    const Napi::CallbackInfo* call = takePrivilegedCall<StatementIterator>(info, "Disabled constructor");
    if (call == nullptr) {
        return;
    }
    // The caller is Statement "iterate", whose receiver passed the type-tag guard.
    Statement* statement = Statement::Unwrap(call->This().As<Napi::Object>());
    Database* db = statement->database();
    Database::State& state = db->state();
    if (!statement->isReader()) {
        throwTypeError(env, "This statement does not return data. Use run() instead");
        return;
    }
    if (!state.open) {
        throwTypeError(env, Database::notOpenMessage);
        return;
    }
    if (state.busy) {
        throwTypeError(env, Database::busyMessage);
        return;
    }
    if (statement->isBusy()) {
        throwTypeError(env, "This statement is busy executing a query");
        return;
    }
    if (state.activeIterators >= maxActiveIterators) {
        throwRangeError(env, "Too many active database iterators");
        return;
    }
    // The binding getters are the caller's JavaScript: busy keeps them from closing the database or
    // using the statement before this iterator holds it.
    state.busy = true;
    bool bound = statement->bindParameters(*call);
    state.busy = false;
    if (!bound) {
        return;
    }

    statement_ = statement;
    statementObject_ = Napi::Persistent(call->This().As<Napi::Object>());
    handle_ = statement->handle();
    db_ = db;
    state_ = &state;
    bound_ = statement->isBound();
    safeIntegers_ = statement->safeIntegers();
    rowMode_ = statement->rowMode();
    live_ = true;
    logged_ = !state.logging;
    statement->setBusy(true);
    ++state.activeIterators;
    db->addIterator(this);

    setFrozen(env, info.This(), addon->strings.get(env, Key::statement), call->This());
    napi_type_tag_object(env, info.This(), &typeTag);
}

StatementIterator::~StatementIterator() {
    // Collected before its end: release the statement and the database's count, as "return" would.
    if (live_) {
        release();
        sqlite3_reset(handle_);
        if (!bound_) {
            sqlite3_clear_bindings(handle_);
        }
    }
}

void StatementIterator::detach() {
    live_ = false;
    state_ = nullptr;
}

void StatementIterator::release() {
    live_ = false;
    statement_->setBusy(false);
    --state_->activeIterators;
    db_->removeIterator(this);
}

napi_value StatementIterator::endRecord(napi_env env, Addon* addon) {
    return makeRecord(env, addon->makeEndRecord, 0, nullptr);
}

napi_value StatementIterator::finish(napi_env env, Addon* addon) {
    release();
    sqlite3_reset(handle_);
    if (!bound_) {
        sqlite3_clear_bindings(handle_);
    }
    return endRecord(env, addon);
}

napi_value StatementIterator::fail(napi_env env) {
    release();
    sqlite3_reset(handle_);
    if (!bound_) {
        sqlite3_clear_bindings(handle_);
    }
    // Clearing the bindings keeps the reset's error on the connection.
    db_->throwDatabaseError(env);
    return nullptr;
}

napi_value StatementIterator::next(napi_env env, Addon* addon) {
    if (state_ != nullptr && state_->busy) {
        return throwTypeError(env, Database::busyMessage);
    }
    if (!live_) {
        return endRecord(env, addon);
    }
    state_->busy = true;
    if (!logged_) {
        logged_ = true;
        if (db_->log(env, handle_)) {
            state_->busy = false;
            return fail(env);
        }
    }
    int status = FdVfs::step(handle_);
    if (status != SQLITE_ROW) {
        state_->busy = false;
        return status == SQLITE_DONE ? finish(env, addon) : fail(env);
    }
    // The row is built from the statement while the host's row factory runs: the database stays busy
    // until the statement is no longer read.
    napi_value row = Data::getRowJS(env, statement_->rowBuilder(), handle_, safeIntegers_, rowMode_, addon);
    state_->busy = false;
    if (row == nullptr) {
        return nullptr;  // a row factory threw: the iteration stays live
    }
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value record = nullptr;
    napi_call_function(env, undefined, addon->iteratorResult.Value(), 1, &row, &record);
    return record;
}

napi_value StatementIterator::jsNext(const Napi::CallbackInfo& info, Addon* addon) { return next(info.Env(), addon); }

napi_value StatementIterator::jsReturn(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (state_ != nullptr && state_->busy) {
        return throwTypeError(env, Database::busyMessage);
    }
    return live_ ? finish(env, addon) : endRecord(env, addon);
}

napi_value StatementIterator::jsSymbolIterator(const Napi::CallbackInfo& info, Addon*) { return info.This(); }
