// The Database class: opening, connection settings, the methods that run SQL on the connection itself,
// serialization, and closing with everything that hangs off the connection.
#include "Database.hpp"
#include "Teardown.hpp"

#include "Arguments.hpp"
#include "Backup.hpp"
#include "CustomAggregate.hpp"
#include "CustomFunction.hpp"
#include "CustomTable.hpp"
#include "Errors.hpp"
#include "FdVfs.hpp"
#include "PrivilegedConstruction.hpp"
#include "Statement.hpp"
#include "StatementIterator.hpp"
#include "Values.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The engine's longest string: 2^29 - 24 bytes.
constexpr int maxLength = 536870888;

// The characters exec skips before each statement. Trailing blanks and semicolons therefore leave
// an empty tail, which prepare answers with no statement and SQLITE_OK, so the loop ends without
// an error.
bool isBlankOrSemicolon(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == ';';
}

// Copies a JavaScript string into UTF-8. Callers check the type with checkArguments or isString
// first.
std::string utf8(napi_env env, napi_value value) {
    return Napi::String(env, value).Utf8Value();
}

bool isNumber(napi_env env, napi_value value) { return typeOf(env, value) == napi_number; }

// An optional boolean argument: true when absent, the value when it is a boolean.
bool optionalFlag(const Napi::CallbackInfo& info, bool& flag) {
    // With no argument, defaultSafeIntegers() and unsafeMode() switch the setting on. Only the
    // first argument is checked, and any others are ignored.
    if (info.Length() == 0) {
        flag = true;
        return true;
    }
    if (!isBoolean(info.Env(), info[0])) {
        throwTypeError(info.Env(), "Expected first argument to be a boolean");
        return false;
    }
    flag = boolOf(info.Env(), info[0]);
    return true;
}

// Finalizer of the external buffer made by serialize. It releases the image with sqlite3_free,
// which matches the allocator of sqlite3_serialize.
void freeSerialization(napi_env, void* data, void*) { sqlite3_free(data); }

// Throws the message as a type error and returns false, so each refusal in open is one line.
bool refuse(napi_env env, const char* message) {
    throwTypeError(env, message);
    return false;
}

}  // namespace

// Orders the set by id() rather than by address. Iteration order, including the order in which
// closeHandles finalizes statements, then follows the ids.
bool Database::CompareStatement::operator()(const Statement* a, const Statement* b) const {
    return a->id() < b->id();
}

bool Database::CompareBackup::operator()(const Backup* a, const Backup* b) const { return a->id() < b->id(); }

// Each descriptor carries addon, which reaches the member as its second argument.
Napi::Function Database::Init(Napi::Env env, Addon* addon) {
    return DefineClass(env, "Database",
                       {
                           methodDescriptor<Database, &Database::jsPrepare>("prepare", addon),
                           methodDescriptor<Database, &Database::jsExec>("exec", addon),
                           methodDescriptor<Database, &Database::jsBackup>("backup", addon),
                           methodDescriptor<Database, &Database::jsSerialize>("serialize", addon),
                           methodDescriptor<Database, &Database::jsFunction>("function", addon),
                           methodDescriptor<Database, &Database::jsAggregate>("aggregate", addon),
                           methodDescriptor<Database, &Database::jsTable>("table", addon),
                           methodDescriptor<Database, &Database::jsLoadExtension>("loadExtension", addon),
                           methodDescriptor<Database, &Database::jsClose>("close", addon),
                           methodDescriptor<Database, &Database::jsDefaultSafeIntegers>("defaultSafeIntegers", addon),
                           methodDescriptor<Database, &Database::jsUnsafeMode>("unsafeMode", addon),
                       },
                       addon);
}

Database::Database(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Database>(info) {
    Addon* addon = static_cast<Addon*>(info.Data());
    state_.addon = addon;
    open(info, addon);
}

// Argument slots: 0 is the file path, 1 the name, 2 memory, 3 readonly, 4 mustExist, 5 the busy
// timeout, 6 the logger, 7 an image, and 8 and 9 two file descriptors. Only slots 0 to 5 are
// type-checked; slots 6 to 9 need only be present.
bool Database::open(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::string, Expect::string, Expect::boolean, Expect::boolean, Expect::boolean,
                               Expect::int32, Expect::present, Expect::present, Expect::present, Expect::present})) {
        return false;
    }

    std::string filename = utf8(env, info[0]);
    bool readonly = boolOf(env, info[3]);
    bool mustExist = boolOf(env, info[4]);
    int timeout = int32Of(env, info[5]);
    napi_value logger = info[6];
    napi_value image = info[7];

    // readonly wins over mustExist, and only when both are false can the file be created. For
    // example, readonly=false with mustExist=true gives READWRITE alone, so a missing file fails
    // to open.
    int flags = readonly    ? SQLITE_OPEN_READONLY
                : mustExist ? SQLITE_OPEN_READWRITE
                            : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* connection = nullptr;
    const char* message = nullptr;
    int status = SQLITE_OK;
    // A number in slot 8 selects the descriptor-backed open, with both descriptors as non-negative
    // int32 values. A -1 in either slot is refused before FdVfs::validate is reached.
    if (isNumber(env, info[8])) {
        if (!isInt32(env, info[8]) || !isInt32(env, info[9]) || int32Of(env, info[8]) < 0
            || int32Of(env, info[9]) < 0) {
            return refuse(env, "Expected file descriptors to be non-negative 32-bit integers");
        }
        int fd = int32Of(env, info[8]);
        int journalFd = int32Of(env, info[9]);
        if (const char* refusal = FdVfs::validate(fd, journalFd, readonly)) {
            return refuse(env, refusal);
        }
        status = FdVfs::open(fd, journalFd, flags, &connection, &message);
    } else {
        status = sqlite3_open_v2(filename.c_str(), &connection, flags, nullptr);
    }

    // Without a connection, the message is the FdVfs message or the status text. With a
    // connection, a recorded message wins over the connection's own error. sqlite3_close of a null
    // handle does nothing.
    if (status != SQLITE_OK) {
        if (connection == nullptr) {
            throwSqliteError(env, addon, message != nullptr ? message : sqlite3_errstr(status), status);
        } else if (message != nullptr) {
            throwSqliteError(env, addon, message, sqlite3_extended_errcode(connection));
        } else {
            throwSqliteError(env, addon, connection);
        }
        sqlite3_close(connection);
        return false;
    }

    // Extended codes make every later error carry its extended result code. The busy timeout is
    // given in milliseconds.
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_busy_timeout(connection, timeout);
    sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, maxLength);
    sqlite3_limit(connection, SQLITE_LIMIT_SQL_LENGTH, maxLength);
    // This enables only the C-level sqlite3_load_extension used by loadExtension. Defensive mode
    // stays on unless unsafeMode turns it off.
    sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

    // Only a buffer in slot 7 is loaded; any other value is ignored. handle_ is not yet set, so
    // this path must close the connection itself.
    if (isBuffer(env, image) && !deserialize(env, image, addon, connection, readonly)) {
        sqlite3_close(connection);
        return false;
    }

    // The state is set only after every step has succeeded. From here the connection is known to
    // addon->databases and to Teardown, which uses the same timeout.
    handle_ = connection;
    state_.open = true;
    state_.logging = isFunction(env, logger);
    if (state_.logging) {
        logger_ = Napi::Persistent(Napi::Function(env, logger));
    }
    addon->databases.insert(this);
    Teardown::add(connection, addon, timeout);

    napi_value self = info.This();
    setFrozen(env, self, addon->strings.get(env, Key::memory), info[2]);
    setFrozen(env, self, addon->strings.get(env, Key::readonly), info[3]);
    setFrozen(env, self, addon->strings.get(env, Key::name), info[1]);
    napi_property_descriptor getters[] = {
        getterDescriptor<Database, &Database::jsOpen>("open", addon),
        getterDescriptor<Database, &Database::jsInTransaction>("inTransaction", addon),
    };
    napi_define_properties(env, self, 2, getters);
    // The tag lets this object later be recognized as a Database receiver.
    napi_type_tag_object(env, self, &typeTag);
    return true;
}

Database::~Database() {
    // jsClose has already erased a closed database from addon->databases, so only a still-open one
    // is removed here.
    if (state_.open) {
        state_.addon->databases.erase(this);
        closeHandles();
    }
}

// The image is copied into sqlite3_malloc64 memory because FREEONCLOSE gives ownership to SQLite,
// which frees it with sqlite3_free. For an empty buffer, copy may be null and the memcpy is
// skipped. RESIZEABLE lets the database grow past its initial length.
bool Database::deserialize(napi_env env, napi_value buffer, Addon* addon, sqlite3* connection, bool readonly) {
    void* data = nullptr;
    size_t length = 0;
    napi_get_buffer_info(env, buffer, &data, &length);
    unsigned char* copy = static_cast<unsigned char*>(sqlite3_malloc64(length));
    if (copy == nullptr && length != 0) {
        throwError(env, "Out of memory");
        return false;
    }
    if (length != 0) {
        std::memcpy(copy, data, length);
    }
    unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE;
    if (readonly) {
        flags |= SQLITE_DESERIALIZE_READONLY;
    }
    int status = sqlite3_deserialize(connection, "main", copy, static_cast<sqlite3_int64>(length),
                                     static_cast<sqlite3_int64>(length), flags);
    if (status != SQLITE_OK) {
        // A plain SQLITE_ERROR gets a fixed message; any other status gets SQLite's text for it.
        throwSqliteError(env, addon, status == SQLITE_ERROR ? "unable to deserialize database" : sqlite3_errstr(status),
                         status);
        return false;
    }
    return true;
}

// ---- Bookkeeping ----

void Database::addStatement(Statement* statement) { statements_.insert(statement); }
void Database::removeStatement(Statement* statement) { statements_.erase(statement); }
void Database::addBackup(Backup* backup) { backups_.insert(backup); }
void Database::removeBackup(Backup* backup) { backups_.erase(backup); }
void Database::addIterator(StatementIterator* iterator) { iterators_.insert(iterator); }
void Database::removeIterator(StatementIterator* iterator) { iterators_.erase(iterator); }

void Database::closeHandles() {
    if (!state_.open) {
        return;
    }
    state_.open = false;
    // Iterators first: they must never reset a statement that is about to be finalized. Only the
    // environment's teardown gets here with iterators live; "close" refuses then.
    std::vector<StatementIterator*> iterators(iterators_.begin(), iterators_.end());
    iterators_.clear();
    for (StatementIterator* iterator : iterators) {
        iterator->detach();
    }
    // Statements are finalized before sqlite3_close, which refuses with SQLITE_BUSY while any
    // remain. This loop walks statements_ directly, so finalizeHandle must not change the set.
    for (Statement* statement : statements_) {
        statement->finalizeHandle();
    }
    // The backups are copied first, so the loop does not rely on backups_ staying unchanged while
    // each backup closes.
    std::vector<Backup*> backups(backups_.begin(), backups_.end());
    for (Backup* backup : backups) {
        backup->closeHandles();
    }
    statements_.clear();
    backups_.clear();
    // The iterators were detached above, so no claim is left to count.
    state_.activeIterators = 0;
    // The connection leaves Teardown's list before it is closed, so teardown never sees a freed
    // handle.
    Teardown::remove(handle_);
    sqlite3_close(handle_);
    handle_ = nullptr;
}

bool Database::log(napi_env env, sqlite3_stmt* statement) {
    if (!state_.logging) {
        return false;
    }
    // The expanded text shows the bound values. It falls back to the plain SQL when expansion
    // gives null, and to an empty string when that is null too.
    char* expanded = sqlite3_expanded_sql(statement);
    const char* text = expanded != nullptr ? expanded : sqlite3_sql(statement);
    napi_value argument = nullptr;
    napi_create_string_utf8(env, text != nullptr ? text : "", NAPI_AUTO_LENGTH, &argument);
    napi_value result = nullptr;
    // The logger is called with undefined as this. jsErrorPending is overwritten either way, so a
    // successful log clears an older flag.
    napi_call_function(env, undefinedValue(env), logger_.Value(), 1, &argument, &result);
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    state_.jsErrorPending = pending;
    sqlite3_free(expanded);
    return pending;
}

bool Database::takeCallbackException(napi_env env) {
    // The flag speaks only for the call that set it. A callback whose failure SQLite ignores (a virtual
    // table that cannot connect while a pragma lists the schema) leaves it set, with its exception already
    // thrown to that call's caller: a later failure of the connection must still be thrown.
    bool flagged = state_.jsErrorPending;
    // The flag is cleared before it is checked, so each flag is consumed once.
    state_.jsErrorPending = false;
    if (!flagged) return false;
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending;
}

void Database::throwDatabaseError(napi_env env) {
    if (takeCallbackException(env)) {
        return;
    }
    // Building the error runs the host's error class and any setter the caller put on its prototypes: the
    // connection stays busy meanwhile, so that none of them can close it under a caller that still
    // resets or clears its statement afterwards.
    bool wasBusy = state_.busy;
    state_.busy = true;
    throwSqliteError(env, state_.addon, handle_);
    state_.busy = wasBusy;
}

void Database::throwRegistrationError(napi_env env, int status) {
    if (takeCallbackException(env)) {
        return;
    }
    // Compares primary codes, the low 8 bits. For example, SQLITE_IOERR_READ (266) & 0xff is 10,
    // which matches SQLITE_IOERR. A status of SQLITE_MISUSE (21) against a last code of SQLITE_OK
    // (0) throws the status's own text.
    if ((sqlite3_errcode(handle_) & 0xff) != (status & 0xff)) {
        throwSqliteError(env, state_.addon, sqlite3_errstr(status), status);
        return;
    }
    throwDatabaseError(env);
}

bool Database::requireOpen(napi_env env) {
    if (!state_.open) {
        throwTypeError(env, notOpenMessage);
        return false;
    }
    return true;
}

bool Database::requireNotBusy(napi_env env) {
    if (state_.busy) {
        throwTypeError(env, busyMessage);
        return false;
    }
    return true;
}

// ---- Methods ----

napi_value Database::jsPrepare(const Napi::CallbackInfo& info, Addon* addon) {
    // The open and busy gates are not checked here; the Statement's construction receives the same
    // arguments.
    if (!checkArguments(info, {Expect::string, Expect::object, Expect::boolean, Expect::boolean})) return nullptr;
    return constructPrivileged<Statement>(info, addon, addon->statementConstructor);
}

napi_value Database::jsExec(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::string})) return nullptr;
    if (!requireOpen(env) || !requireNotBusy(env)) return nullptr;
    // unsafe mode allows exec while iterators are active, but the busy gate above still applies.
    if (!state_.unsafe && state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string sql = utf8(env, info[0]);
    state_.busy = true;
    const char* tail = sql.c_str();
    int status = SQLITE_OK;
    bool failed = false;
    while (true) {
        while (isBlankOrSemicolon(*tail)) {
            ++tail;
        }
        sqlite3_stmt* statement = nullptr;
        const char* next = nullptr;
        // A length of -1 reads up to the terminating NUL, and next points just past the prepared
        // statement. A tail that is empty or holds only a comment gives no statement with
        // SQLITE_OK, which ends the loop cleanly.
        status = FdVfs::prepare(handle_, tail, -1, 0, &statement, &next);
        if (statement == nullptr) {
            failed = status != SQLITE_OK;
            break;
        }
        if (log(env, statement)) {
            sqlite3_finalize(statement);
            failed = true;
            break;
        }
        // Every row is discarded. Any other step result ends the loop, and the finalize below
        // reports that step's error.
        while (FdVfs::step(statement) == SQLITE_ROW) {
        }
        if (sqlite3_finalize(statement) != SQLITE_OK) {
            failed = true;
            break;
        }
        // A callback whose failure SQLite ignored (a virtual table that cannot connect while a pragma
        // lists the schema) has thrown all the same: the caller gets that exception, and must be able to
        // take it that nothing after the statement ran.
        bool thrown = false;
        // The exception check runs only when a callback set the flag.
        if (state_.jsErrorPending) napi_is_exception_pending(env, &thrown);
        if (thrown) {
            failed = true;
            break;
        }
        tail = next;
    }
    // busy is cleared before throwDatabaseError, which holds the connection busy again while it
    // builds the error.
    state_.busy = false;
    if (failed) {
        throwDatabaseError(env);
        return nullptr;
    }
    return undefinedValue(env);
}

napi_value Database::jsBackup(const Napi::CallbackInfo& info, Addon* addon) {
    if (!checkArguments(info, {Expect::object, Expect::string, Expect::string, Expect::boolean})) return nullptr;
    return constructPrivileged<Backup>(info, addon, addon->backupConstructor);
}

napi_value Database::jsSerialize(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::string})) return nullptr;
    if (!requireOpen(env) || !requireNotBusy(env)) return nullptr;
    // Unlike exec, serialize refuses while iterators are active even in unsafe mode.
    if (state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string name = utf8(env, info[0]);
    // The size starts at -1, so a null image that leaves the size unset counts as out of memory. A
    // null image with size 0 gives an empty buffer.
    sqlite3_int64 size = -1;
    // A flag value of 0 asks SQLite for a fresh allocation that the caller owns.
    unsigned char* image = sqlite3_serialize(handle_, name.c_str(), &size, 0);
    napi_value result = nullptr;
    if (image == nullptr) {
        if (size != 0) {
            return throwError(env, "Out of memory");
        }
        napi_create_buffer(env, 0, nullptr, &result);
        return result;
    }
    // On success, the buffer owns the image and freeSerialization releases it. If creating the
    // buffer fails for another reason, the image is freed here and nullptr is returned.
    napi_status status = napi_create_external_buffer(env, static_cast<size_t>(size), image, freeSerialization,
                                                     nullptr, &result);
    if (status == napi_no_external_buffers_allowed) {
        // Hosts with a sandboxed heap refuse memory from outside: hand over a copy instead.
        status = napi_create_buffer_copy(env, static_cast<size_t>(size), image, nullptr, &result);
        sqlite3_free(image);
    } else if (status != napi_ok) {
        sqlite3_free(image);
    }
    return status == napi_ok ? result : nullptr;
}

napi_value Database::jsFunction(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    // Slots: 0 is the function, 1 the name, 2 the argument count, 3 a safe-integer mode resolved
    // against state_, and 4 and 5 the two flags passed to CustomFunction::flags.
    if (!checkArguments(info, {Expect::function, Expect::string, Expect::int32, Expect::int32, Expect::boolean,
                               Expect::boolean})) {
        return nullptr;
    }
    if (!requireOpen(env)) return nullptr;
    // Registering requires an idle connection with no live iterators, whether or not unsafe mode
    // is on.
    if (state_.busy || state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string name = utf8(env, info[1]);
    bool safeIntegers = CustomFunction::safeIntegersFrom(int32Of(env, info[3]), state_);
    int flags = CustomFunction::flags(boolOf(env, info[4]), boolOf(env, info[5]));
    if (!CustomFunction::registerFunction(env, this, name, info[0], int32Of(env, info[2]), safeIntegers, flags)) {
        return nullptr;
    }
    return undefinedValue(env);
}

napi_value Database::jsAggregate(const Napi::CallbackInfo& info, Addon*) {
    napi_env env = info.Env();
    // Slot 4 is the name, slot 5 the argument count, slot 6 the safe-integer mode and slots 7 and
    // 8 the flags. Slots 0 to 3 go unchanged to registerAggregate.
    if (!checkArguments(info, {Expect::present, Expect::function, Expect::present, Expect::present, Expect::string,
                               Expect::int32, Expect::int32, Expect::boolean, Expect::boolean})) {
        return nullptr;
    }
    if (!requireOpen(env)) return nullptr;
    if (state_.busy || state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string name = utf8(env, info[4]);
    bool safeIntegers = CustomFunction::safeIntegersFrom(int32Of(env, info[6]), state_);
    int flags = CustomFunction::flags(boolOf(env, info[7]), boolOf(env, info[8]));
    if (!CustomAggregate::registerAggregate(env, this, name, info[0], info[1], info[2], info[3], int32Of(env, info[5]),
                                            safeIntegers, flags)) {
        return nullptr;
    }
    return undefinedValue(env);
}

napi_value Database::jsTable(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::function, Expect::string, Expect::boolean})) return nullptr;
    if (!requireOpen(env)) return nullptr;
    if (state_.busy || state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string name = utf8(env, info[1]);
    // The connection is held busy during registration, so any re-entrant call that reaches the
    // gates is refused.
    state_.busy = true;
    bool registered = CustomTable::registerModule(env, addon, this, name, info[0], boolOf(env, info[2]));
    state_.busy = false;
    return registered ? undefinedValue(env) : nullptr;
}

napi_value Database::jsLoadExtension(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::string})) return nullptr;
    // The entry point is optional and must be a string when given. Without one, null is passed and
    // SQLite picks the entry point itself.
    bool hasEntryPoint = info.Length() > 1;
    if (hasEntryPoint && !isString(env, info[1])) return throwTypeError(env, "Expected second argument to be a string");
    if (!requireOpen(env)) return nullptr;
    if (state_.busy || state_.activeIterators != 0) return throwTypeError(env, busyMessage);

    std::string path = utf8(env, info[0]);
    std::string entryPoint = hasEntryPoint ? utf8(env, info[1]) : std::string();
    char* error = nullptr;
    int status = sqlite3_load_extension(handle_, path.c_str(), hasEntryPoint ? entryPoint.c_str() : nullptr, &error);
    if (status != SQLITE_OK) {
        throwSqliteError(env, addon, error != nullptr ? error : sqlite3_errstr(status), status);
    }
    // The error text is freed on both paths, after it has been copied into the thrown error.
    sqlite3_free(error);
    return status == SQLITE_OK ? undefinedValue(env) : nullptr;
}

// Closing an already closed database returns undefined without throwing. Unlike environment
// teardown, close refuses while the connection is busy or iterators are live.
napi_value Database::jsClose(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (state_.open) {
        if (state_.busy || state_.activeIterators != 0) return throwTypeError(env, busyMessage);
        addon->databases.erase(this);
        closeHandles();
    }
    return undefinedValue(env);
}

napi_value Database::jsDefaultSafeIntegers(const Napi::CallbackInfo& info, Addon*) {
    bool flag = false;
    if (!optionalFlag(info, flag)) return nullptr;
    // This setting may be changed even while the connection is closed.
    state_.defaultSafeIntegers = flag;
    return undefinedValue(info.Env());
}

napi_value Database::jsUnsafeMode(const Napi::CallbackInfo& info, Addon*) {
    if (!requireOpen(info.Env())) return nullptr;
    bool flag = false;
    if (!optionalFlag(info, flag)) return nullptr;
    state_.unsafe = flag;
    // Turning unsafe mode on switches off SQLITE_DBCONFIG_DEFENSIVE, and turning it off restores
    // the setting.
    sqlite3_db_config(handle_, SQLITE_DBCONFIG_DEFENSIVE, flag ? 0 : 1, nullptr);
    return undefinedValue(info.Env());
}

napi_value Database::jsOpen(const Napi::CallbackInfo& info, Addon*) { return booleanValue(info.Env(), state_.open); }

napi_value Database::jsInTransaction(const Napi::CallbackInfo& info, Addon*) {
    // open is checked first because handle_ is null after close. An autocommit value of 0 means a
    // transaction is open.
    return booleanValue(info.Env(), state_.open && sqlite3_get_autocommit(handle_) == 0);
}
