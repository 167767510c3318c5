// Virtual tables produced by a JavaScript factory: connecting, planning with hidden parameter columns,
// and scanning the rows of the generator's iterator.
#include "CustomTable.hpp"

#include "CustomFunction.hpp"
#include "Database.hpp"
#include "JsCall.hpp"
#include "Values.hpp"

#include <vector>

// Holds one connected table. SQLite uses the sqlite3_vtab base for its error message. The rest is
// what xConnect took from the factory's answer, and the first paramCount columns of the
// declaration are treated as the parameter columns.
struct CustomTable::TableInstance : sqlite3_vtab {
    // Leads back to the module's object, whose environment, database and strings every callback
    // uses.
    CustomTable* parent = nullptr;
    int32_t paramCount = 0;
    bool safeIntegers = false;
    Napi::FunctionReference generator;
    std::vector<std::string> paramNames;
};

// The cursor's JavaScript values, each in a slot of its holder.
enum CursorSlot : uint32_t { iteratorSlot = 0, nextSlot = 1, rowSlot = 2 };

struct CustomTable::TableCursor : sqlite3_vtab_cursor {
    JsCall::Holder values;  // the iterator the generator returned, its "next" function, the current row
    // Set when the iterator reports done or a parameter is NULL. xEof returns it.
    bool done = false;
    // Starts at 0 in each xFilter and is raised by every xNext, so the first row has rowid 1.
    sqlite3_int64 rowid = 0;
};

// Read-only: no update, transaction or rename callbacks. xDestroy is xDisconnect: dropping a table holds
// nothing beyond what disconnecting releases.
const sqlite3_module CustomTable::module = {
    0, xCreate, xConnect, xBestIndex, xDisconnect, xDisconnect, xOpen, xClose, xFilter, xNext, xEof, xColumn, xRowid,
};
// With no xCreate, SQLite treats this module as eponymous-only. The table exists under the
// module's name without CREATE VIRTUAL TABLE, and only xConnect runs.
const sqlite3_module CustomTable::eponymousModule = {
    0, nullptr, xConnect, xBestIndex, xDisconnect, xDisconnect, xOpen, xClose, xFilter, xNext, xEof, xColumn, xRowid,
};

namespace {

// Reads a JavaScript string as UTF-8 in two passes: the first gets the byte length and the second
// copies. Any other type returns false, so a number in the declaration slot is refused rather than
// converted.
bool stringOf(napi_env env, napi_value value, std::string& text) {
    size_t length = 0;
    if (typeOf(env, value) != napi_string || napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        return false;
    }
    // After resize, the buffer holds length bytes plus the string's terminator, which is why
    // length + 1 is a valid buffer size for the copy.
    text.resize(length);
    return napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) == napi_ok;
}

// Replaces any earlier message in *error. SQLite takes ownership of the new one and frees it with
// sqlite3_free.
void setError(char** error, char* message) {
    sqlite3_free(*error);
    *error = message;
}

}  // namespace

bool CustomTable::registerModule(napi_env env, Addon* addon, Database* db, const std::string& name,
                                 napi_value factory, bool eponymous) {
    // The object becomes SQLite's client data and is freed through destructor. On a failed
    // registration SQLite has already called destructor, so nothing is deleted here.
    auto* table = new CustomTable(env, addon, db, name, factory);
    // The eponymous flag only chooses which of the two module tables SQLite receives.
    int status = sqlite3_create_module_v2(db->handle(), name.c_str(), eponymous ? &eponymousModule : &module, table,
                                          destructor);
    if (status != SQLITE_OK) {
        db->throwRegistrationError(env, status);
        return false;
    }
    return true;
}

CustomTable::CustomTable(napi_env env, Addon* addon, Database* db, const std::string& name, napi_value factory)
    : addon_(addon), env_(env), db_(db), name_(name), factory_(Napi::Persistent(Napi::Function(env, factory))) {}

void CustomTable::destructor(void* self) { delete static_cast<CustomTable*>(self); }

void CustomTable::failWithPendingException() {
    // Called on every JavaScript failure path of the callbacks. The flag on the database's state
    // is what makes the statement's caller rethrow the exception.
    JsCall::ensureExceptionPending(env_);
    db_->state().jsErrorPending = true;
}

void CustomTable::TempDataConverter::propagateJSError(sqlite3_context*) {
    // Sets no SQL error message. Instead, status makes xColumn return SQLITE_ERROR once conversion
    // finishes.
    status = 1;
    table_->db_->state().jsErrorPending = true;
}

std::string CustomTable::TempDataConverter::getDataErrorPrefix() {
    return "Virtual table module \"" + table_->name_ + "\" yielded";
}

// ---- Connecting ----

int CustomTable::xCreate(sqlite3* connection, void* clientData, int argc, const char* const* argv,
                         sqlite3_vtab** table, char** error) {
    // CREATE VIRTUAL TABLE and later connections take the same path. The factory is called anew
    // each time, and nothing is kept between calls.
    return xConnect(connection, clientData, argc, argv, table, error);
}

int CustomTable::xConnect(sqlite3* connection, void* clientData, int argc, const char* const* argv,
                          sqlite3_vtab** table, char** error) {
    auto* self = static_cast<CustomTable*>(clientData);
    napi_env env = self->env_;
    Napi::HandleScope scope(env);
    if (JsCall::exceptionPending(env)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    // SQLite passes the module name, the database name and the table name first, with the declared
    // arguments after them. argv[2] names the table in error messages.
    const char* tableName = argc > 2 ? argv[2] : "";

    // Every SQLite argument, including those first three, reaches the factory as a string in the
    // same order.
    JsCall::Arguments<8> arguments(static_cast<size_t>(argc));
    for (int index = 0; index < argc; ++index) {
        napi_create_string_utf8(env, argv[index], NAPI_AUTO_LENGTH, &arguments[index]);
    }
    napi_value answer = nullptr;
    if (!JsCall::call(env, self->factory_.Value(), nullptr, arguments.size(), arguments.data(), &answer)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }

    // The factory's answer: declaration, generator, parameter names, safe integers, direct only. An answer
    // of another shape is refused here, before any of it is used.
    napi_value elements[5] = {};
    // The five elements are read by index, so any object with those indexes passes this step. A
    // throwing getter fails the read and ends the loop.
    bool shaped = typeOf(env, answer) == napi_object;
    for (uint32_t index = 0; shaped && index < 5; ++index) {
        shaped = napi_get_element(env, answer, index, &elements[index]) == napi_ok;
    }
    // Checked before the shape test, so a throwing getter surfaces as its own exception rather
    // than as the generic invalid-definition message.
    if (JsCall::exceptionPending(env)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    std::string declaration;
    std::vector<std::string> names;
    bool isArray = false;
    uint32_t nameCount = 0;
    // Requires a string declaration, a function generator, an array of names, a number for safe
    // integers and a boolean for direct-only. For example, ["CREATE TABLE x(p, a)", gen, ["p"], 2,
    // false] passes.
    shaped = shaped && stringOf(env, elements[0], declaration) && typeOf(env, elements[1]) == napi_function
             && napi_is_array(env, elements[2], &isArray) == napi_ok && isArray
             && napi_get_array_length(env, elements[2], &nameCount) == napi_ok
             && typeOf(env, elements[3]) == napi_number && typeOf(env, elements[4]) == napi_boolean;
    // Checked before any name is read, so every parameter's bit fits in idxNum. An array of 33
    // names is refused here.
    if (shaped && nameCount > maxParameters) {
        setError(error, sqlite3_mprintf("virtual table \"%s\" has %u parameters, more than %u", tableName, nameCount,
                                        static_cast<unsigned>(maxParameters)));
        return SQLITE_ERROR;
    }
    // Each name must be a string; the first that is not ends the loop and fails the shape test.
    for (uint32_t index = 0; shaped && index < nameCount; ++index) {
        napi_value name = nullptr;
        std::string text;
        shaped = napi_get_element(env, elements[2], index, &name) == napi_ok && stringOf(env, name, text);
        names.push_back(std::move(text));
    }
    if (JsCall::exceptionPending(env)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    if (!shaped) {
        setError(error, sqlite3_mprintf("virtual table module \"%s\" returned an invalid definition for table \"%s\"",
                                        self->name_.c_str(), tableName));
        return SQLITE_ERROR;
    }
    int32_t safeIntegersChoice = 0;
    // The number is truncated to int32. For example, 2.7 becomes 2, which selects the database's
    // default.
    napi_get_value_int32(env, elements[3], &safeIntegersChoice);
    bool directOnly = false;
    napi_get_value_bool(env, elements[4], &directOnly);

    // SQLite parses the declaration as a CREATE TABLE statement. A declaration it refuses fails
    // the connection before any instance exists.
    if (sqlite3_declare_vtab(connection, declaration.c_str()) != SQLITE_OK) {
        setError(error, sqlite3_mprintf("failed to declare virtual table \"%s\"", tableName));
        return SQLITE_ERROR;
    }
    // SQLite accepts this setting only inside xConnect or xCreate. It keeps the table out of
    // triggers and views.
    if (directOnly && sqlite3_vtab_config(connection, SQLITE_VTAB_DIRECTONLY) != SQLITE_OK) {
        setError(error, sqlite3_mprintf("failed to configure virtual table \"%s\"", tableName));
        return SQLITE_ERROR;
    }

    // Created only after every check has passed, so no failure path above has anything to free.
    // xDisconnect deletes it.
    auto* instance = new TableInstance();
    instance->parent = self;
    instance->paramCount = static_cast<int32_t>(names.size());
    // The safe-integer choice is resolved against the database's default as it stands when the
    // table connects.
    instance->safeIntegers = CustomFunction::safeIntegersFrom(safeIntegersChoice, self->db_->state());
    instance->generator = Napi::Persistent(Napi::Function(env, elements[1]));
    instance->paramNames = std::move(names);
    *table = instance;
    return SQLITE_OK;
}

// Serves as both xDisconnect and xDestroy in both module tables.
int CustomTable::xDisconnect(sqlite3_vtab* table) {
    delete static_cast<TableInstance*>(table);
    return SQLITE_OK;
}

// ---- Planning ----

int CustomTable::xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* index) {
    auto* table = static_cast<TableInstance*>(vtab);
    // LIMIT and OFFSET constraints name no real column, and column -1 is the rowid. Only columns 0
    // to paramCount-1 are parameters.
    auto isParameterConstraint = [&](const sqlite3_index_info::sqlite3_index_constraint& constraint) {
        return constraint.op != SQLITE_INDEX_CONSTRAINT_LIMIT && constraint.op != SQLITE_INDEX_CONSTRAINT_OFFSET
               && constraint.iColumn >= 0 && constraint.iColumn < table->paramCount;
    };
    // A first pass rejects the whole statement if any parameter has a constraint other than '='.
    // For example, WHERE p > 3 on a parameter p fails with the message below.
    for (int position = 0; position < index->nConstraint; ++position) {
        const auto& constraint = index->aConstraint[position];
        if (!isParameterConstraint(constraint)) {
            continue;
        }
        if (constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) {
            sqlite3_free(table->zErrMsg);
            table->zErrMsg = sqlite3_mprintf("virtual table parameter \"%s\" can only be constrained by the '=' operator",
                                             table->paramNames[static_cast<size_t>(constraint.iColumn)].c_str());
            return SQLITE_ERROR;
        }
        // An '=' whose value is not available in this plan, for example one that comes from a
        // table joined later, makes the plan impossible. The table is never scanned without that
        // parameter.
        if (!constraint.usable) {
            return SQLITE_CONSTRAINT;  // this plan is impossible; SQLite tries another
        }
    }
    // Each constrained parameter, in column order, takes the next argument slot from its first "="
    // constraint; a parameter constrained twice passes one value and leaves the other constraint to SQLite.
    uint32_t mask = 0;
    // Argument slots start at 1, as SQLite requires. At the end, counter is one more than the
    // number of constrained parameters.
    int counter = 1;
    for (int column = 0; column < table->paramCount; ++column) {
        for (int position = 0; position < index->nConstraint; ++position) {
            const auto& constraint = index->aConstraint[position];
            if (isParameterConstraint(constraint) && constraint.iColumn == column) {
                // Bit n records that parameter n receives a value, and xFilter reads the bits back
                // from idxNum. For example, constraining parameters 0 and 2 gives mask 5 and
                // argument slots 1 and 2.
                mask |= uint32_t{1} << column;
                index->aConstraintUsage[position].argvIndex = counter++;
                // Tells SQLite not to check the '=' again itself, because the value is handed to
                // the generator instead.
                index->aConstraintUsage[position].omit = 1;
                break;
            }
        }
    }
    // A mask with bit 31 set becomes a negative int here. xFilter casts it back to uint32_t, so no
    // bit is lost.
    index->idxNum = static_cast<int>(mask);
    // Each further constrained parameter makes the plan cheaper.
    index->estimatedCost = static_cast<double>(1000000000 / counter);
    // Rows and cost use the same integer division. With no constrained parameter the estimate is
    // 1000000000; with two, counter is 3 and the estimate is 333333333.
    index->estimatedRows = 1000000000 / counter;
    return SQLITE_OK;
}

// ---- Scanning ----

int CustomTable::xOpen(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
    *cursor = new TableCursor();
    return SQLITE_OK;
}

int CustomTable::xClose(sqlite3_vtab_cursor* cursor) {
    delete static_cast<TableCursor*>(cursor);
    return SQLITE_OK;
}

int CustomTable::xFilter(sqlite3_vtab_cursor* base, int idxNum, const char*, int argc, sqlite3_value** argv) {
    auto* cursor = static_cast<TableCursor*>(base);
    auto* table = static_cast<TableInstance*>(base->pVtab);
    CustomTable* self = table->parent;
    napi_env env = self->env_;
    Napi::HandleScope scope(env);
    // A cursor is filtered again for each row of an outer loop: it starts over each time.
    cursor->values.reset();
    cursor->done = false;
    cursor->rowid = 0;
    // The reset comes before this check, so a failed filter leaves no row from the previous scan
    // readable.
    if (JsCall::exceptionPending(env)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }

    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    // Holds the mask that xBestIndex stored in idxNum. argv carries the values in the same column
    // order as its bits.
    auto mask = static_cast<uint32_t>(idxNum);
    // There is one argument per parameter column, whether that column is constrained or not.
    JsCall::Arguments<4> arguments(static_cast<size_t>(table->paramCount));
    int next = 0;
    for (int parameter = 0; parameter < table->paramCount; ++parameter) {
        // An unconstrained parameter reaches the generator as undefined. For example, two
        // parameters with mask 2 give (undefined, value).
        arguments[parameter] = undefined;
        // next < argc stops the loop from reading past argv if it holds fewer values than the mask
        // has bits.
        if ((mask >> parameter) & 1u && next < argc) {
            if (sqlite3_value_type(argv[next]) == SQLITE_NULL) {
                cursor->done = true;  // a parameter equal to NULL matches nothing
                return SQLITE_OK;
            }
            arguments[parameter] = Data::getValueJS(env, argv[next++], table->safeIntegers);
        }
    }
    napi_value iterator = nullptr;
    napi_value nextFunction = nullptr;
    // The next function is looked up once and kept, so every xNext calls it with the stored
    // iterator as this. A throw or failed lookup anywhere in this chain fails the filter.
    if (!JsCall::call(env, table->generator.Value(), nullptr, arguments.size(), arguments.data(), &iterator)
        || napi_get_property(env, iterator, self->addon_->strings.get(env, Key::next), &nextFunction) != napi_ok
        || !cursor->values.set(env, iterator, iteratorSlot) || !cursor->values.set(env, nextFunction, nextSlot)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    // Steps to the first row immediately, so xEof is already correct after filtering. An empty
    // iterator sets done on this first step.
    return xNext(cursor);
}

int CustomTable::xNext(sqlite3_vtab_cursor* base) {
    auto* cursor = static_cast<TableCursor*>(base);
    CustomTable* self = static_cast<TableInstance*>(base->pVtab)->parent;
    napi_env env = self->env_;
    Napi::HandleScope scope(env);
    if (JsCall::exceptionPending(env)) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    napi_value record = nullptr;
    napi_value doneValue = nullptr;
    napi_value doneFlag = nullptr;
    bool done = false;
    // The done property is coerced to a boolean, so a missing done counts as false and the record
    // is treated as a row.
    if (!JsCall::call(env, cursor->values.get(env, nextSlot), cursor->values.get(env, iteratorSlot), 0, nullptr,
                      &record)
        || napi_get_property(env, record, self->addon_->strings.get(env, Key::done), &doneValue) != napi_ok
        || napi_coerce_to_bool(env, doneValue, &doneFlag) != napi_ok
        || napi_get_value_bool(env, doneFlag, &done) != napi_ok) {
        self->failWithPendingException();
        return SQLITE_ERROR;
    }
    // value is read only for a real row. On the done step, rowSlot keeps the previous row.
    if (!done) {
        napi_value row = nullptr;
        if (napi_get_property(env, record, self->addon_->strings.get(env, Key::value), &row) != napi_ok
            || !cursor->values.set(env, row, rowSlot)) {
            self->failWithPendingException();
            return SQLITE_ERROR;
        }
    }
    cursor->done = done;
    // Raised on the done step too. Rows of one scan are numbered 1, 2, 3 and so on.
    ++cursor->rowid;
    return SQLITE_OK;
}

int CustomTable::xEof(sqlite3_vtab_cursor* cursor) { return static_cast<TableCursor*>(cursor)->done ? 1 : 0; }

int CustomTable::xRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
    *rowid = static_cast<TableCursor*>(cursor)->rowid;
    return SQLITE_OK;
}

int CustomTable::xColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
    auto* cursor = static_cast<TableCursor*>(base);
    CustomTable* self = static_cast<TableInstance*>(base->pVtab)->parent;
    napi_env env = self->env_;
    Napi::HandleScope scope(env);
    // A new converter is made for each value, so its status reflects only this column.
    TempDataConverter converter(self);
    if (JsCall::exceptionPending(env)) {
        converter.propagateJSError(context);
        return SQLITE_ERROR;
    }
    // Columns are read by position from the stored row, hidden parameter columns included. For
    // example, column 1 reads row[1].
    napi_value row = cursor->values.get(env, rowSlot);
    napi_value value = nullptr;
    // A missing row, a negative column or a failed read fails the column, and an exception is made
    // sure to be pending first.
    if (row == nullptr || column < 0 || napi_get_element(env, row, static_cast<uint32_t>(column), &value) != napi_ok) {
        JsCall::ensureExceptionPending(env);
        converter.propagateJSError(context);
        return SQLITE_ERROR;
    }
    Data::resultValueFromJS(env, context, value, converter);
    // status is nonzero only if resultValueFromJS refused the value and called propagateJSError.
    return converter.status == 0 ? SQLITE_OK : SQLITE_ERROR;
}
