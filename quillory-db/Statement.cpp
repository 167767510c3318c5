// The Statement class: preparation through the database's "prepare", and the methods that run, read,
// bind and describe one prepared statement.
#include "Statement.hpp"

#include "Database.hpp"
#include "Errors.hpp"
#include "FdVfs.hpp"
#include "PrivilegedConstruction.hpp"
#include "StatementIterator.hpp"
#include "Values.hpp"

#include <string>
#include <vector>

namespace {

// Messages shared by several methods below; the database-level ones come from Database.
const char* const statementBusyMessage = "This statement is busy executing a query";
const char* const notReaderMessage = "This statement does not return data. Use run() instead";
const char* const booleanMessage = "Expected first argument to be a boolean";

// The host's array functions take at most this many values per call.
constexpr size_t maxArgumentsPerCall = 1024;

// The six ASCII blank characters plus ';', which may separate statements without starting a new
// one.
bool isSkipped(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == ';';
}

// True when what SQLite left after the first statement holds nothing but blanks, semicolons and comments.
bool isEmptyTail(const char* tail) {
    while (char c = *tail) {
        if (isSkipped(c)) {
            ++tail;
        } else if (c == '/' && tail[1] == '*') {
            tail += 2;
            while (*tail != '\0' && !(tail[0] == '*' && tail[1] == '/')) {
                ++tail;
            }
            if (*tail != '\0') {
                tail += 2;
            }
        } else if (c == '-' && tail[1] == '-') {
            // A line comment ends at the newline, which is skipped too; one without a newline runs
            // to the end of the text.
            tail += 2;
            while (*tail != '\0' && *tail != '\n') {
                ++tail;
            }
            if (*tail != '\0') {
                ++tail;
            }
        } else {
            return false;
        }
    }
    return true;
}

// SQLite's column name and metadata calls return null for an unknown value, e.g. no origin table
// for a computed column; that becomes JavaScript null rather than a string.
napi_value stringOrNull(napi_env env, const char* text) {
    napi_value result = nullptr;
    if (text == nullptr) {
        napi_get_null(env, &result);
    } else {
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &result);
    }
    return result;
}

// With safe integers the value is an exact BigInt; otherwise it becomes a double, so values past
// 2^53 round, e.g. 9007199254740993 becomes 9007199254740992.
napi_value integerValue(napi_env env, sqlite3_int64 value, bool safeIntegers) {
    napi_value result = nullptr;
    if (safeIntegers) {
        napi_create_bigint_int64(env, value, &result);
    } else {
        napi_create_double(env, static_cast<double>(value), &result);
    }
    return result;
}

bool isExceptionPending(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending;
}

}  // namespace

// Each statement takes the next number from addon->nextId, so ids grow with every successful
// prepare.
StatementExtras::StatementExtras(napi_env env, Addon* addon, uint64_t id)
    : builder(env, addon->rowFactoryBuilder, addon->arrayFromValues), id(id) {}

Napi::Function Statement::Init(Napi::Env env, Addon* addon) {
    return DefineClass(env, "Statement",
                       {
                           methodDescriptor<Statement, &Statement::jsRun>("run", addon),
                           methodDescriptor<Statement, &Statement::jsGet>("get", addon),
                           methodDescriptor<Statement, &Statement::jsAll>("all", addon),
                           methodDescriptor<Statement, &Statement::jsIterate>("iterate", addon),
                           methodDescriptor<Statement, &Statement::jsBind>("bind", addon),
                           methodDescriptor<Statement, &Statement::jsPluck>("pluck", addon),
                           methodDescriptor<Statement, &Statement::jsExpand>("expand", addon),
                           methodDescriptor<Statement, &Statement::jsRaw>("raw", addon),
                           methodDescriptor<Statement, &Statement::jsSafeIntegers>("safeIntegers", addon),
                           methodDescriptor<Statement, &Statement::jsColumns>("columns", addon),
                           methodDescriptor<Statement, &Statement::jsToString>("toString", addon),
                       },
                       addon);
}

// Runs only when takePrivilegedCall hands back the prepare call, whose arguments are the SQL
// source, the database object, the always-reader flag and the pre-bound flag, in that order.
Statement::Statement(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Statement>(info) {
    napi_env env = info.Env();
    Addon* addon = static_cast<Addon*>(info.Data());
    const Napi::CallbackInfo* call = takePrivilegedCall<Statement>(info, "Statements can only be constructed by the db.prepare() method");
    if (call == nullptr) {
        return;
    }
    // The caller is Database "prepare", whose receiver passed the type-tag guard.
    Database* db = Database::Unwrap(call->This().As<Napi::Object>());
    napi_value source = (*call)[0];
    napi_value databaseObject = (*call)[1];
    bool alwaysReader = boolOf(env, (*call)[2]);
    bool preBound = boolOf(env, (*call)[3]);

    Database::State& state = db->state();
    if (!state.open) {
        throwTypeError(env, Database::notOpenMessage);
        return;
    }
    // A prepare that forces a reader is also refused while any iterator is active, unless the
    // database is in unsafe mode.
    if (state.busy || (alwaysReader && !state.unsafe && state.activeIterators != 0)) {
        throwTypeError(env, Database::busyMessage);
        return;
    }

    // The byte count passed on includes the terminating NUL of the copied UTF-8 text.
    std::string sql = Napi::String(env, source).Utf8Value();
    // The persistent hint goes only to statements prepared with both flags false; either flag set
    // passes 0.
    unsigned flags = (alwaysReader || preBound) ? 0 : SQLITE_PREPARE_PERSISTENT;
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    // Preparing connects virtual tables, whose factory is the host's JavaScript: busy keeps it from
    // re-entering, or closing, the connection in the middle of the prepare.
    state.busy = true;
    int status = FdVfs::prepare(db->handle(), sql.c_str(), static_cast<int>(sql.size() + 1), flags, &handle, &tail);
    state.busy = false;
    if (status != SQLITE_OK) {
        db->throwDatabaseError(env);
        return;
    }
    // SQLite reports success with a null handle when the SQL holds only blanks and comments.
    if (handle == nullptr) {
        throwRangeError(env, "The supplied SQL string contains no statements");
        return;
    }
    // Nothing owns the handle yet, so it is finalized here before the error; otherwise it would
    // never be finalized.
    if (!isEmptyTail(tail)) {
        sqlite3_finalize(handle);
        throwRangeError(env, "The supplied SQL string contains more than one statement");
        return;
    }

    // Members are set only after every check passed, so live_ true always means a registered
    // statement with an owned handle.
    db_ = db;
    databaseObject_ = Napi::Persistent(call->This().As<Napi::Object>());
    handle_ = handle;
    extras_ = std::make_unique<StatementExtras>(env, addon, addon->nextId++);
    bound_ = preBound;
    safeIntegers_ = state.defaultSafeIntegers;
    // A statement is a reader when forced to be or when it yields at least one column.
    reader_ = alwaysReader || sqlite3_column_count(handle) > 0;
    live_ = true;
    db->addStatement(this);

    napi_value self = info.This();
    setFrozen(env, self, addon->strings.get(env, Key::reader), booleanValue(env, reader_));
    setFrozen(env, self, addon->strings.get(env, Key::readonly), booleanValue(env, sqlite3_stmt_readonly(handle) != 0));
    setFrozen(env, self, addon->strings.get(env, Key::source), source);
    setFrozen(env, self, addon->strings.get(env, Key::database), databaseObject);
    napi_property_descriptor busy = getterDescriptor<Statement, &Statement::jsBusy>("busy", addon);
    napi_define_properties(env, self, 1, &busy);
    // Tagged last, so an instance whose construction threw above never carries the type tag.
    napi_type_tag_object(env, self, &typeTag);
}

// live_ is false when the constructor failed or finalizeHandle already ran; in both cases neither
// removal nor a second finalize happens here.
Statement::~Statement() {
    if (live_) {
        db_->removeStatement(this);
        sqlite3_finalize(handle_);
        live_ = false;
    }
    // extras_ is null when construction stopped before it was made.
    if (extras_) {
        extras_->bindMap.release(Env());
    }
}

// Finalizes without unregistering from the database. Afterwards jsBusy reports false, toString
// falls back to the source, and the destructor skips the finalize.
void Statement::finalizeHandle() {
    if (live_) {
        sqlite3_finalize(handle_);
        live_ = false;
    }
}

// A pre-bound statement accepts no arguments and keeps its bindings. On a failed bind every
// binding is cleared so none of the partial ones reach a later call.
bool Statement::bindParameters(const Napi::CallbackInfo& info, bool oneCall) {
    if (bound_) {
        if (info.Length() > 0) {
            throwTypeError(info.Env(), "This statement already has bound parameters");
            return false;
        }
        return true;
    }
    Binder binder(handle_, extras_->bindMap, oneCall ? &extras_->bindTexts : nullptr);
    if (!binder.bind(info, info.Length())) {
        sqlite3_clear_bindings(handle_);
        return false;
    }
    return true;
}

// Called at the end of run, get and all, so one call's arguments are never seen by the next;
// statements bound by bind() keep theirs.
void Statement::clearBindingsUnlessBound() {
    if (!bound_) {
        sqlite3_clear_bindings(handle_);
    }
}

// Checked in this order: database open, database busy, then this statement busy, and the first
// failing check picks the message.
bool Statement::requireRunnable(napi_env env) {
    Database::State& state = db_->state();
    if (!state.open) {
        throwTypeError(env, Database::notOpenMessage);
        return false;
    }
    if (state.busy) {
        throwTypeError(env, Database::busyMessage);
        return false;
    }
    if (busy_) {
        throwTypeError(env, statementBusyMessage);
        return false;
    }
    return true;
}

// ---- Running ----

napi_value Statement::jsRun(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!requireRunnable(env)) return nullptr;
    Database::State& state = db_->state();
    // Only run is refused while iterators are active; get and all do not check it.
    if (!state.unsafe && state.activeIterators != 0) return throwTypeError(env, Database::busyMessage);

    // Binding getters, the logger and the error class are the caller's JavaScript: the database stays
    // busy until the call is done with the statement, so none of them can close it or run it again.
    state.busy = true;
    if (!bindParameters(info, true)) {
        state.busy = false;
        return nullptr;
    }
    napi_value result = nullptr;
    // A true result from log counts as failure and leaves result null.
    if (!db_->log(env, handle_)) {
        sqlite3* connection = db_->handle();
        // sqlite3_changes64 reports the last completed insert, update or delete, which may be
        // older than this step; comparing totals makes a SELECT run after a 3-row INSERT report 0,
        // not 3.
        sqlite3_int64 totalBefore = sqlite3_total_changes64(connection);
        // The step's own code is not read: sqlite3_reset returns the error of a failed step, which
        // the check below catches.
        FdVfs::step(handle_);
        if (sqlite3_reset(handle_) == SQLITE_OK) {
            sqlite3_int64 changes =
                sqlite3_total_changes64(connection) == totalBefore ? 0 : sqlite3_changes64(connection);
            napi_value changesValue = nullptr;
            napi_create_double(env, static_cast<double>(changes), &changesValue);
            napi_value rowid = integerValue(env, sqlite3_last_insert_rowid(connection), safeIntegers_);
            napi_value fields[2] = {changesValue, rowid};
            result = makeRecord(env, addon->makeRunResult, 2, fields);
        }
    }
    // Null here covers a failed log, a failed step or reset, and a result record that could not be
    // made.
    if (result == nullptr) {
        db_->throwDatabaseError(env);
    }
    clearBindingsUnlessBound();
    state.busy = false;
    return result;
}

// The checks, binding and logging that start "get" and "all". On success the database is marked
// busy, as it is from before the binding getters run; on failure an exception is pending and nothing
// is left busy or bound.
bool Statement::beginReading(const Napi::CallbackInfo& info) {
    // The reader check comes before the open check, so a non-reader statement reports that error
    // even on a closed database.
    napi_env env = info.Env();
    if (!reader_) {
        throwTypeError(env, notReaderMessage);
        return false;
    }
    if (!requireRunnable(env)) return false;
    Database::State& state = db_->state();
    state.busy = true;
    if (!bindParameters(info, true)) {
        state.busy = false;
        return false;
    }
    if (db_->log(env, handle_)) {
        db_->throwDatabaseError(env);
        clearBindingsUnlessBound();
        state.busy = false;
        return false;
    }
    return true;
}

napi_value Statement::jsGet(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!beginReading(info)) return nullptr;
    Database::State& state = db_->state();
    // Only the first row is read; the reset below drops the rest of the result.
    int status = FdVfs::step(handle_);
    napi_value result = nullptr;
    if (status == SQLITE_DONE) {
        sqlite3_reset(handle_);
        result = undefinedValue(env);
    } else if (status == SQLITE_ROW) {
        result = Data::getRowJS(env, extras_->builder, handle_, safeIntegers_, rowMode_, addon);
        sqlite3_reset(handle_);
    } else {
        sqlite3_reset(handle_);
        db_->throwDatabaseError(env);
    }
    clearBindingsUnlessBound();
    state.busy = false;
    return result;
}

napi_value Statement::jsAll(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!beginReading(info)) return nullptr;
    Database::State& state = db_->state();

    // The rows reach the host in calls of at most 1024 values each (one "arrayFromValues", then
    // "arrayAppend"), made as soon as that many rows are read, each batch in a handle scope of its own:
    // a million rows held as handles of one scope would make every collection of the engine walk them all.
    napi_value undefined = undefinedValue(env);
    napi_value array = nullptr;
    // Slot 0 is kept for the array in "arrayAppend" calls and rows go in slots 1..1024, so one
    // buffer serves both calls without shifting.
    std::vector<napi_value> batch(maxArgumentsPerCall + 1);
    uint64_t total = 0;
    bool stepping = true;
    bool first = true;
    // Runs at least once so an empty result still gets an array from "arrayFromValues" with no
    // values. With 1024 rows the first pass fills a batch and the second steps once, sees DONE and
    // appends nothing; 2500 rows give batches of 1024, 1024 and 452.
    while (stepping || first) {
        napi_escapable_handle_scope scope = nullptr;
        napi_open_escapable_handle_scope(env, &scope);
        size_t count = 0;
        // stepping turns false on DONE and also on an error code, which the reset after the loop
        // reports.
        while (count < maxArgumentsPerCall && (stepping = FdVfs::step(handle_) == SQLITE_ROW)) {
            napi_value row = Data::getRowJS(env, extras_->builder, handle_, safeIntegers_, rowMode_, addon);
            if (row == nullptr) {
                stepping = false;  // a row factory threw: its exception is pending
                break;
            }
            batch[1 + count++] = row;
        }
        total += count;
        // Stops once 4294967296 rows have been read, before a further append is made.
        if (!isExceptionPending(env) && total >= (uint64_t{1} << 32)) {
            throwRangeError(env, "Array overflow (too many rows returned)");
        }
        if (!isExceptionPending(env)) {
            if (first) {
                napi_value made = nullptr;
                // The new array is escaped so it outlives this batch's scope; the rows themselves
                // die with the scope once handed to the host.
                napi_call_function(env, undefined, addon->arrayFromValues.Value(), count, batch.data() + 1, &made);
                if (made != nullptr) {
                    napi_escape_handle(env, scope, made, &array);
                }
            } else if (count > 0) {
                batch[0] = array;
                napi_value ignored = nullptr;
                napi_call_function(env, undefined, addon->arrayAppend.Value(), count + 1, batch.data(), &ignored);
            }
        }
        napi_close_escapable_handle_scope(env, scope);
        first = false;
        if (isExceptionPending(env)) {
            break;
        }
    }
    // The statement is reset first so it is not left mid-run whichever error reaches the host.
    if (isExceptionPending(env)) {
        sqlite3_reset(handle_);
        state.jsErrorPending = true;
        db_->throwDatabaseError(env);
        array = nullptr;
    } else if (sqlite3_reset(handle_) != SQLITE_OK) {
        db_->throwDatabaseError(env);
        array = nullptr;
    }
    clearBindingsUnlessBound();
    state.busy = false;
    return array;
}

// The iterator is built by privileged construction, so its constructor reads this call's receiver
// and arguments.
napi_value Statement::jsIterate(const Napi::CallbackInfo& info, Addon* addon) {
    return constructPrivileged<StatementIterator>(info, addon, addon->iteratorConstructor);
}

napi_value Statement::jsBind(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    // bound_ is set only after a successful bind, so a bind that failed may be tried again.
    if (bound_) return throwTypeError(env, "The bind() method can only be invoked once per statement object");
    if (!requireRunnable(env)) return nullptr;
    // The binding getters may not close the database or use the statement while it is half bound.
    Database::State& state = db_->state();
    state.busy = true;
    Binder binder(handle_, extras_->bindMap);
    bool bound = binder.bind(info, info.Length());
    state.busy = false;
    if (!bound) {
        sqlite3_clear_bindings(handle_);
        return nullptr;
    }
    bound_ = true;
    return info.This();
}

// ---- Settings ----

napi_value Statement::setRowMode(const Napi::CallbackInfo& info, RowMode mode, const char* notReader) {
    // No argument turns the mode on; true turns it on and replaces any other mode; false turns it
    // off only when it is the current mode, e.g. raw() then pluck(false) stays raw, while
    // raw(false) goes back to plain.
    napi_env env = info.Env();
    if (!reader_) return throwTypeError(env, notReader);
    if (db_->state().busy) return throwTypeError(env, Database::busyMessage);
    if (busy_) return throwTypeError(env, statementBusyMessage);
    if (info.Length() == 0) {
        rowMode_ = mode;
    } else if (isBoolean(env, info[0])) {
        if (boolOf(env, info[0])) {
            rowMode_ = mode;
        } else if (rowMode_ == mode) {
            rowMode_ = RowMode::plain;
        }
    } else {
        return throwTypeError(env, booleanMessage);
    }
    return info.This();
}

napi_value Statement::jsPluck(const Napi::CallbackInfo& info, Addon*) {
    return setRowMode(info, RowMode::pluck, "The pluck() method is only for statements that return data");
}

napi_value Statement::jsExpand(const Napi::CallbackInfo& info, Addon*) {
    return setRowMode(info, RowMode::expand, "The expand() method is only for statements that return data");
}

napi_value Statement::jsRaw(const Napi::CallbackInfo& info, Addon*) {
    return setRowMode(info, RowMode::raw, "The raw() method is only for statements that return data");
}

// Unlike the row modes this applies to any statement, reader or not, and with no argument it turns
// safe integers on.
napi_value Statement::jsSafeIntegers(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    if (db_->state().busy) return throwTypeError(env, Database::busyMessage);
    if (busy_) return throwTypeError(env, statementBusyMessage);
    if (info.Length() == 0) {
        safeIntegers_ = true;
    } else if (isBoolean(env, info[0])) {
        safeIntegers_ = boolOf(env, info[0]);
    } else {
        return throwTypeError(env, booleanMessage);
    }
    return info.This();
}

// ---- Description ----

napi_value Statement::jsColumns(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!reader_) return throwTypeError(env, "The columns() method is only for statements that return data");
    if (!db_->state().open) return throwTypeError(env, Database::notOpenMessage);
    if (db_->state().busy) return throwTypeError(env, Database::busyMessage);

    // Each description is made of own properties, so no setter on Object.prototype runs; storing it in the
    // array may still reach an indexed setter of the prototypes, so the database is busy meanwhile.
    Database::State& state = db_->state();
    state.busy = true;
    // A forced reader may have no columns, which yields an empty array.
    int count = sqlite3_column_count(handle_);
    napi_value columns = nullptr;
    napi_create_array_with_length(env, static_cast<size_t>(count), &columns);
    napi_value holder = addon->strings.holder(env);
    const Key keys[5] = {Key::name, Key::column, Key::table, Key::database, Key::type};
    // The five descriptors share the interned names and are filled once; only their values change
    // per column. napi_default_jsproperty makes plain writable, enumerable, configurable
    // properties.
    napi_property_descriptor fields[5] = {};
    for (size_t field = 0; field < std::size(keys); ++field) {
        fields[field].name = addon->strings.get(env, holder, keys[field]);
        fields[field].attributes = napi_default_jsproperty;
    }
    for (int index = 0; index < count; ++index) {
        fields[0].value = stringOrNull(env, sqlite3_column_name(handle_, index));
        fields[1].value = stringOrNull(env, sqlite3_column_origin_name(handle_, index));
        fields[2].value = stringOrNull(env, sqlite3_column_table_name(handle_, index));
        fields[3].value = stringOrNull(env, sqlite3_column_database_name(handle_, index));
        fields[4].value = stringOrNull(env, sqlite3_column_decltype(handle_, index));
        napi_value column = nullptr;
        napi_create_object(env, &column);
        napi_define_properties(env, column, std::size(fields), fields);
        napi_set_element(env, columns, static_cast<uint32_t>(index), column);
    }
    state.busy = false;
    return columns;
}

napi_value Statement::jsToString(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    // Bound values are shown only for a live statement bound by bind(); a null from
    // sqlite3_expanded_sql falls back to the frozen source.
    if (live_ && bound_) {
        if (char* expanded = sqlite3_expanded_sql(handle_)) {
            napi_value result = nullptr;
            napi_create_string_utf8(env, expanded, NAPI_AUTO_LENGTH, &result);
            sqlite3_free(expanded);
            return result;
        }
    }
    napi_value source = nullptr;
    napi_get_property(env, info.This(), addon->strings.get(env, Key::source), &source);
    return source;
}

// False once the handle is finalized, whatever busy_ holds.
napi_value Statement::jsBusy(const Napi::CallbackInfo& info, Addon*) {
    return booleanValue(info.Env(), live_ && busy_);
}
