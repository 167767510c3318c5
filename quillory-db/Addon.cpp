// Module registration, per-environment state, interned strings, type tags and error helpers.
#include "Addon.hpp"

#include "Backup.hpp"
#include "Database.hpp"
#include "FdVfs.hpp"
#include "Statement.hpp"
#include "StatementIterator.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace {

const char* const internedStrings[internedStringCount] = {
    "database", "reader", "source", "memory", "readonly", "name", "next", "length", "done",
    "value", "changes", "lastInsertRowid", "statement", "column", "table", "type", "totalPages",
    "remainingPages",
};

struct CodeName {
    int code;
    const char* name;
};

#define QUILLORY_CODE(name) {name, #name}
// The result codes whose names the host sees, in the order they are entered.
const CodeName codeNames[] = {
    QUILLORY_CODE(SQLITE_OK),
    QUILLORY_CODE(SQLITE_ERROR),
    QUILLORY_CODE(SQLITE_INTERNAL),
    QUILLORY_CODE(SQLITE_PERM),
    QUILLORY_CODE(SQLITE_ABORT),
    QUILLORY_CODE(SQLITE_BUSY),
    QUILLORY_CODE(SQLITE_LOCKED),
    QUILLORY_CODE(SQLITE_NOMEM),
    QUILLORY_CODE(SQLITE_READONLY),
    QUILLORY_CODE(SQLITE_INTERRUPT),
    QUILLORY_CODE(SQLITE_IOERR),
    QUILLORY_CODE(SQLITE_CORRUPT),
    QUILLORY_CODE(SQLITE_NOTFOUND),
    QUILLORY_CODE(SQLITE_FULL),
    QUILLORY_CODE(SQLITE_CANTOPEN),
    QUILLORY_CODE(SQLITE_PROTOCOL),
    QUILLORY_CODE(SQLITE_EMPTY),
    QUILLORY_CODE(SQLITE_SCHEMA),
    QUILLORY_CODE(SQLITE_TOOBIG),
    QUILLORY_CODE(SQLITE_CONSTRAINT),
    QUILLORY_CODE(SQLITE_MISMATCH),
    QUILLORY_CODE(SQLITE_MISUSE),
    QUILLORY_CODE(SQLITE_NOLFS),
    QUILLORY_CODE(SQLITE_AUTH),
    QUILLORY_CODE(SQLITE_FORMAT),
    QUILLORY_CODE(SQLITE_RANGE),
    QUILLORY_CODE(SQLITE_NOTADB),
    QUILLORY_CODE(SQLITE_NOTICE),
    QUILLORY_CODE(SQLITE_WARNING),
    QUILLORY_CODE(SQLITE_ROW),
    QUILLORY_CODE(SQLITE_DONE),
    QUILLORY_CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    QUILLORY_CODE(SQLITE_ERROR_RETRY),
    QUILLORY_CODE(SQLITE_ERROR_SNAPSHOT),
    QUILLORY_CODE(SQLITE_IOERR_READ),
    QUILLORY_CODE(SQLITE_IOERR_SHORT_READ),
    QUILLORY_CODE(SQLITE_IOERR_WRITE),
    QUILLORY_CODE(SQLITE_IOERR_FSYNC),
    QUILLORY_CODE(SQLITE_IOERR_DIR_FSYNC),
    QUILLORY_CODE(SQLITE_IOERR_TRUNCATE),
    QUILLORY_CODE(SQLITE_IOERR_FSTAT),
    QUILLORY_CODE(SQLITE_IOERR_UNLOCK),
    QUILLORY_CODE(SQLITE_IOERR_RDLOCK),
    QUILLORY_CODE(SQLITE_IOERR_DELETE),
    QUILLORY_CODE(SQLITE_IOERR_BLOCKED),
    QUILLORY_CODE(SQLITE_IOERR_NOMEM),
    QUILLORY_CODE(SQLITE_IOERR_ACCESS),
    QUILLORY_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    QUILLORY_CODE(SQLITE_IOERR_LOCK),
    QUILLORY_CODE(SQLITE_IOERR_CLOSE),
    QUILLORY_CODE(SQLITE_IOERR_DIR_CLOSE),
    QUILLORY_CODE(SQLITE_IOERR_SHMOPEN),
    QUILLORY_CODE(SQLITE_IOERR_SHMSIZE),
    QUILLORY_CODE(SQLITE_IOERR_SHMLOCK),
    QUILLORY_CODE(SQLITE_IOERR_SHMMAP),
    QUILLORY_CODE(SQLITE_IOERR_SEEK),
    QUILLORY_CODE(SQLITE_IOERR_DELETE_NOENT),
    QUILLORY_CODE(SQLITE_IOERR_MMAP),
    QUILLORY_CODE(SQLITE_IOERR_GETTEMPPATH),
    QUILLORY_CODE(SQLITE_IOERR_CONVPATH),
    QUILLORY_CODE(SQLITE_IOERR_VNODE),
    QUILLORY_CODE(SQLITE_IOERR_AUTH),
    QUILLORY_CODE(SQLITE_IOERR_BEGIN_ATOMIC),
    QUILLORY_CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    QUILLORY_CODE(SQLITE_IOERR_ROLLBACK_ATOMIC),
    QUILLORY_CODE(SQLITE_IOERR_DATA),
    QUILLORY_CODE(SQLITE_IOERR_CORRUPTFS),
    QUILLORY_CODE(SQLITE_IOERR_IN_PAGE),
    QUILLORY_CODE(SQLITE_LOCKED_SHAREDCACHE),
    QUILLORY_CODE(SQLITE_LOCKED_VTAB),
    QUILLORY_CODE(SQLITE_BUSY_RECOVERY),
    QUILLORY_CODE(SQLITE_BUSY_SNAPSHOT),
    QUILLORY_CODE(SQLITE_CANTOPEN_NOTEMPDIR),
    QUILLORY_CODE(SQLITE_CANTOPEN_ISDIR),
    QUILLORY_CODE(SQLITE_CANTOPEN_FULLPATH),
    QUILLORY_CODE(SQLITE_CANTOPEN_CONVPATH),
    QUILLORY_CODE(SQLITE_CANTOPEN_DIRTYWAL),
    QUILLORY_CODE(SQLITE_CANTOPEN_SYMLINK),
    QUILLORY_CODE(SQLITE_CORRUPT_VTAB),
    QUILLORY_CODE(SQLITE_CORRUPT_SEQUENCE),
    QUILLORY_CODE(SQLITE_CORRUPT_INDEX),
    QUILLORY_CODE(SQLITE_READONLY_RECOVERY),
    QUILLORY_CODE(SQLITE_READONLY_CANTLOCK),
    QUILLORY_CODE(SQLITE_READONLY_ROLLBACK),
    QUILLORY_CODE(SQLITE_READONLY_DBMOVED),
    QUILLORY_CODE(SQLITE_READONLY_CANTINIT),
    QUILLORY_CODE(SQLITE_READONLY_DIRECTORY),
    QUILLORY_CODE(SQLITE_ABORT_ROLLBACK),
    QUILLORY_CODE(SQLITE_CONSTRAINT_CHECK),
    QUILLORY_CODE(SQLITE_CONSTRAINT_COMMITHOOK),
    QUILLORY_CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    QUILLORY_CODE(SQLITE_CONSTRAINT_FUNCTION),
    QUILLORY_CODE(SQLITE_CONSTRAINT_NOTNULL),
    QUILLORY_CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
    QUILLORY_CODE(SQLITE_CONSTRAINT_TRIGGER),
    QUILLORY_CODE(SQLITE_CONSTRAINT_UNIQUE),
    QUILLORY_CODE(SQLITE_CONSTRAINT_VTAB),
    QUILLORY_CODE(SQLITE_CONSTRAINT_ROWID),
    QUILLORY_CODE(SQLITE_CONSTRAINT_PINNED),
    QUILLORY_CODE(SQLITE_CONSTRAINT_DATATYPE),
    QUILLORY_CODE(SQLITE_NOTICE_RECOVER_WAL),
    QUILLORY_CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    QUILLORY_CODE(SQLITE_NOTICE_RBU),
    QUILLORY_CODE(SQLITE_WARNING_AUTOINDEX),
    QUILLORY_CODE(SQLITE_AUTH_USER),
    QUILLORY_CODE(SQLITE_OK_LOAD_PERMANENTLY),
    QUILLORY_CODE(SQLITE_OK_SYMLINK),
};
#undef QUILLORY_CODE
static_assert(sizeof(codeNames) / sizeof(codeNames[0]) == 107);

// The record makers, compiled once per environment; strict, and independent of any global the host may
// have changed.
const char* const recordMakersSource = R"((function () {
    'use strict';
    return [
        function (changes, lastInsertRowid) { return { changes: changes, lastInsertRowid: lastInsertRowid }; },
        function () { return { value: void 0, done: true }; },
        function (totalPages, remainingPages) { return { totalPages: totalPages, remainingPages: remainingPages }; },
    ];
})())";

void makeRecordMakers(napi_env env, Addon* addon) {
    napi_value source = nullptr;
    napi_value makers = nullptr;
    napi_create_string_utf8(env, recordMakersSource, NAPI_AUTO_LENGTH, &source);
    if (napi_run_script(env, source, &makers) != napi_ok) {
        return;
    }
    Napi::FunctionReference* targets[] = {&addon->makeRunResult, &addon->makeEndRecord, &addon->makeProgress};
    for (uint32_t index = 0; index < std::size(targets); ++index) {
        napi_value maker = nullptr;
        napi_get_element(env, makers, index, &maker);
        *targets[index] = Napi::Persistent(Napi::Function(env, maker));
    }
}

// "SQLITE_USE_URI" is read once per process: exactly "1" turns URI file names on, exactly "0" off.
void configureURI() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* setting = std::getenv("SQLITE_USE_URI");
        if (setting == nullptr) {
            return;
        }
        if (std::strcmp(setting, "1") == 0) {
            sqlite3_config(SQLITE_CONFIG_URI, 1);
        } else if (std::strcmp(setting, "0") == 0) {
            sqlite3_config(SQLITE_CONFIG_URI, 0);
        }
    });
}

napi_value makeString(napi_env env, const char* text, size_t length = NAPI_AUTO_LENGTH) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, text, length, &result);
    return result;
}

napi_value throwWith(napi_env env, napi_status (*thrower)(napi_env, const char*, const char*),
                     const char* message) {
    thrower(env, nullptr, message);
    return nullptr;
}

}  // namespace

// ---- CS ----

void CS::build(napi_env env) {
    napi_value holder = nullptr;
    napi_create_array_with_length(env, internedStringCount + std::size(codeNames), &holder);
    for (uint32_t index = 0; index < internedStringCount; ++index) {
        napi_set_element(env, holder, index, makeString(env, internedStrings[index]));
    }
    codes_.max_load_factor(1.0f);
    for (const CodeName& entry : codeNames) {
        setCode(env, holder, entry.code, entry.name);
    }
    napi_create_reference(env, holder, 1, &holder_);
}

void CS::setCode(napi_env env, napi_value holder, int code, const char* name) {
    uint32_t slot = internedStringCount + static_cast<uint32_t>(codes_.size());
    napi_set_element(env, holder, slot, makeString(env, name));
    codes_.emplace(code, slot);
}

void CS::release(napi_env env) {
    if (holder_ != nullptr) {
        napi_delete_reference(env, holder_);
        holder_ = nullptr;
    }
    codes_.clear();
}

napi_value CS::holder(napi_env env) const {
    napi_value result = nullptr;
    napi_get_reference_value(env, holder_, &result);
    return result;
}

napi_value CS::get(napi_env env, Key key) const { return get(env, holder(env), key); }

napi_value CS::get(napi_env env, napi_value holder, Key key) const {
    napi_value result = nullptr;
    napi_get_element(env, holder, static_cast<uint32_t>(key), &result);
    return result;
}


napi_value CS::codeName(napi_env env, int code) const {
    auto found = codes_.find(code);
    if (found == codes_.end()) {
        std::string name = "UNKNOWN_SQLITE_ERROR_" + std::to_string(code);
        return makeString(env, name.c_str(), name.size());
    }
    napi_value result = nullptr;
    napi_get_element(env, holder(env), found->second, &result);
    return result;
}

// ---- Addon ----

void Addon::cleanup(void* data) {
    Addon* addon = static_cast<Addon*>(data);
    for (Database* database : addon->databases) {
        database->closeHandles();
    }
    addon->databases.clear();
    addon->statementConstructor.Reset();
    addon->iteratorConstructor.Reset();
    addon->backupConstructor.Reset();
    addon->errorConstructor.Reset();
    addon->arrayFromValues.Reset();
    addon->arrayAppend.Reset();
    addon->rowFactoryBuilder.Reset();
    addon->iteratorResult.Reset();
    addon->makeRunResult.Reset();
    addon->makeEndRecord.Reset();
    addon->makeProgress.Reset();
    addon->cs.release(addon->env);
    delete addon;
}

napi_value Addon::jsInitialize(const Napi::CallbackInfo& info) {
    static const char* const messages[5] = {
        "Expected first argument to be a function", "Expected second argument to be a function",
        "Expected third argument to be a function", "Expected fourth argument to be a function",
        "Expected fifth argument to be a function",
    };
    napi_env env = info.Env();
    for (size_t index = 0; index < 5; ++index) {
        if (!isFunction(env, info[index])) {
            return throwTypeError(env, messages[index]);
        }
    }
    errorConstructor = Napi::Persistent(info[0].As<Napi::Function>());
    arrayFromValues = Napi::Persistent(info[1].As<Napi::Function>());
    arrayAppend = Napi::Persistent(info[2].As<Napi::Function>());
    rowFactoryBuilder = Napi::Persistent(info[3].As<Napi::Function>());
    iteratorResult = Napi::Persistent(info[4].As<Napi::Function>());
    return undefinedValue(env);
}

// ---- Errors ----

napi_value throwTypeError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_type_error, message);
}

napi_value throwRangeError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_range_error, message);
}

napi_value throwError(napi_env env, const char* message) {
    return throwWith(env, napi_throw_error, message);
}

void throwSqliteError(napi_env env, Addon* addon, const char* message, int code) {
    napi_escapable_handle_scope scope = nullptr;
    napi_open_escapable_handle_scope(env, &scope);
    napi_value arguments[2] = {makeString(env, message), addon->cs.codeName(env, code)};
    if (addon->errorConstructor.IsEmpty()) {
        // The host calls "initialize" before it opens anything; should it not, the message still arrives.
        napi_throw_error(env, nullptr, message);
    } else {
        napi_value error = nullptr;
        napi_status status = napi_new_instance(env, addon->errorConstructor.Value(), 2, arguments, &error);
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (status == napi_ok && !pending) {
            napi_throw(env, error);
        }
    }
    napi_close_escapable_handle_scope(env, scope);
}

void throwSqliteError(napi_env env, Addon* addon, sqlite3* connection) {
    int code = sqlite3_extended_errcode(connection);
    const char* message = nullptr;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr) {
        message = FdVfs::takeRecordedMessage(file, code);
    }
    throwSqliteError(env, addon, message != nullptr ? message : sqlite3_errmsg(connection), code);
}

// ---- Small helpers ----

void setFrozen(napi_env env, napi_value object, napi_value key, napi_value value) {
    napi_property_descriptor descriptor = {nullptr, key, nullptr, nullptr, nullptr, value, napi_enumerable, nullptr};
    napi_define_properties(env, object, 1, &descriptor);
}

static napi_valuetype typeOf(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) {
        return napi_undefined;
    }
    return type;
}

bool isInt32(napi_env env, napi_value value) {
    if (typeOf(env, value) != napi_number) {
        return false;
    }
    double number = 0;
    napi_get_value_double(env, value, &number);
    if (!(number >= -2147483648.0 && number <= 2147483647.0)) {
        return false;  // also NaN
    }
    if (static_cast<double>(static_cast<int32_t>(number)) != number) {
        return false;
    }
    return !(number == 0 && std::signbit(number));
}

bool isBoolean(napi_env env, napi_value value) { return typeOf(env, value) == napi_boolean; }
bool isString(napi_env env, napi_value value) { return typeOf(env, value) == napi_string; }
bool isFunction(napi_env env, napi_value value) { return typeOf(env, value) == napi_function; }

bool isObject(napi_env env, napi_value value) {
    napi_valuetype type = typeOf(env, value);
    return type == napi_object || type == napi_function;
}

bool isBuffer(napi_env env, napi_value value) {
    bool result = false;
    return value != nullptr && napi_is_buffer(env, value, &result) == napi_ok && result;
}

napi_value undefinedValue(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

napi_value booleanValue(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

napi_value makeRecord(napi_env env, const Napi::FunctionReference& maker, size_t count, const napi_value* values) {
    napi_value undefined = undefinedValue(env);
    napi_value record = nullptr;
    if (napi_call_function(env, undefined, maker.Value(), count, values, &record) != napi_ok) {
        return nullptr;
    }
    return record;
}

napi_value safeConstruct(napi_env env, const Napi::FunctionReference& constructor) {
    napi_value instance = nullptr;
    if (napi_new_instance(env, constructor.Value(), 0, nullptr, &instance) != napi_ok) {
        return nullptr;
    }
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending ? nullptr : instance;
}

// ---- Loading ----

void drawTypeTags() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device device("/dev/urandom");
        for (napi_type_tag* tag : {&Database::typeTag, &Statement::typeTag, &StatementIterator::typeTag,
                                   &Backup::typeTag}) {
            uint64_t draws[4];
            for (uint64_t& draw : draws) {
                draw = static_cast<uint32_t>(device());
            }
            tag->lower = (draws[0] << 32) | draws[1];
            tag->upper = (draws[2] << 32) | draws[3];
        }
    });
}

static napi_value jsInitializeEntry(napi_env env, napi_callback_info callbackInfo) {
    Napi::CallbackInfo info(env, callbackInfo);
    return static_cast<Addon*>(info.Data())->jsInitialize(info);
}

napi_value initAll(napi_env env, napi_value exports) {
    Napi::HandleScope scope(env);
    configureURI();

    Addon* addon = new Addon();
    addon->env = env;
    addon->cs.build(env);
    napi_add_env_cleanup_hook(env, Addon::cleanup, addon);
    makeRecordMakers(env, addon);

    Napi::Object target(env, exports);
    target.Set("Database", Database::defineClass(env, addon));
    target.Set("Statement", Statement::defineClass(env, addon));

    Napi::Object global = Napi::Env(env).Global();
    napi_value iteratorSymbol = global.Get("Symbol").As<Napi::Object>().Get("iterator");
    target.Set("StatementIterator", StatementIterator::defineClass(env, addon, iteratorSymbol));
    target.Set("Backup", Backup::defineClass(env, addon));

    napi_value initialize = nullptr;
    napi_create_function(env, "initialize", NAPI_AUTO_LENGTH, jsInitializeEntry, addon, &initialize);
    target.Set("initialize", initialize);

    addon->statementConstructor = Napi::Persistent(target.Get("Statement").As<Napi::Function>());
    addon->iteratorConstructor = Napi::Persistent(target.Get("StatementIterator").As<Napi::Function>());
    addon->backupConstructor = Napi::Persistent(target.Get("Backup").As<Napi::Function>());
    return exports;
}
