// The interned property keys and result-code names of one environment.
#include "InternedStrings.hpp"

#include <sqlite3.h>

#include <iterator>
#include <string>

namespace {

// Entry i is the text of Key value i, because get reads holder element static_cast<uint32_t>(key);
// the enum and this list must keep the same order, e.g. Key::next is 6 and "next" is the seventh
// text here.
const char* const keyTexts[internedKeyCount] = {
    "database", "reader", "source", "memory", "readonly", "name", "next", "length", "done",
    "value", "changes", "lastInsertRowid", "statement", "column", "table", "type", "totalPages",
    "remainingPages",
};

// One row of the result-code table: the numeric code SQLite returns and the name the host sees for
// it.
struct CodeName {
    int code;
    const char* name;
};

// The name is the stringized argument, so QUILLORY_CODE(SQLITE_BUSY) yields {SQLITE_BUSY,
// "SQLITE_BUSY"}: the spelling of the constant, never its numeric value.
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
// Pins the table at 107 entries, the count build relies on when it sizes the holder; adding or
// removing a code must change this number too.
static_assert(sizeof(codeNames) / sizeof(codeNames[0]) == 107);

// With the default length the text is read up to its NUL; the creation status is not checked, so a
// failed creation returns null.
napi_value makeString(napi_env env, const char* text, size_t length = NAPI_AUTO_LENGTH) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, text, length, &result);
    return result;
}

}  // namespace

// The holder gets 18 + 107 = 125 elements: keys in 0..17 in enum order, then code names from 18 on
// in table order. The reference with count 1 keeps the array, and so every string, alive until
// release.
void InternedStrings::build(napi_env env) {
    napi_value holder = nullptr;
    napi_create_array_with_length(env, internedKeyCount + std::size(codeNames), &holder);
    for (uint32_t index = 0; index < internedKeyCount; ++index) {
        napi_set_element(env, holder, index, makeString(env, keyTexts[index]));
    }
    codes_.max_load_factor(1.0f);
    for (const CodeName& entry : codeNames) {
        addCodeName(env, holder, entry.code, entry.name);
    }
    napi_create_reference(env, holder, 1, &holder_);
}

// The slot is 18 plus the number of codes already mapped, so SQLITE_OK lands in 18, SQLITE_ERROR
// in 19 and so on. A duplicate code keeps its first slot, and since the map does not grow, the
// next name is written over the duplicate's element.
void InternedStrings::addCodeName(napi_env env, napi_value holder, int code, const char* name) {
    uint32_t slot = internedKeyCount + static_cast<uint32_t>(codes_.size());
    napi_set_element(env, holder, slot, makeString(env, name));
    codes_.emplace(code, slot);
}

// Callable more than once: holder_ is nulled after the reference is deleted. The cleared map makes
// any later codeName fall back to the unknown-name form.
void InternedStrings::release(napi_env env) {
    if (holder_ != nullptr) {
        napi_delete_reference(env, holder_);
        holder_ = nullptr;
    }
    codes_.clear();
}

// Fetches the array through the reference on each call; a caller that needs several keys fetches
// it once and uses the three-argument get.
napi_value InternedStrings::holder(napi_env env) const {
    napi_value result = nullptr;
    napi_get_reference_value(env, holder_, &result);
    return result;
}

napi_value InternedStrings::get(napi_env env, Key key) const { return get(env, holder(env), key); }

// The key's enum value is the element index, so no lookup is needed beyond the array read.
napi_value InternedStrings::get(napi_env env, napi_value holder, Key key) const {
    napi_value result = nullptr;
    napi_get_element(env, holder, static_cast<uint32_t>(key), &result);
    return result;
}

// Codes match exactly, extended ones included. A code missing from the table, e.g. 1234, gives
// "UNKNOWN_SQLITE_ERROR_1234" as a new string on every call, not an interned one.
napi_value InternedStrings::codeName(napi_env env, int code) const {
    auto found = codes_.find(code);
    if (found == codes_.end()) {
        std::string name = "UNKNOWN_SQLITE_ERROR_" + std::to_string(code);
        return makeString(env, name.c_str(), name.size());
    }
    napi_value result = nullptr;
    napi_get_element(env, holder(env), found->second, &result);
    return result;
}
