// Scalar user functions: argument conversion, the call into JavaScript, and the result back to SQLite.
#include "CustomFunction.hpp"

#include "JsCall.hpp"

// Each option is OR-ed onto the UTF-8 encoding flag. For example, deterministic set and directOnly
// clear gives SQLITE_UTF8 | SQLITE_DETERMINISTIC.
int CustomFunction::flags(bool deterministic, bool directOnly) {
    int result = SQLITE_UTF8;
    if (deterministic) {
        result |= SQLITE_DETERMINISTIC;
    }
    if (directOnly) {
        result |= SQLITE_DIRECTONLY;
    }
    return result;
}

// Choice 2 returns the database's defaultSafeIntegers as it stands at this call, so a later change
// of the default does not reach a function already registered. Choices such as -1 or 1 return
// true.
bool CustomFunction::safeIntegersFrom(int32_t choice, const Database::State& state) {
    if (choice == 0) {
        return false;
    }
    return choice > 1 ? state.defaultSafeIntegers : true;
}

bool CustomFunction::registerFunction(napi_env env, Database* db, const std::string& name, napi_value fn, int argc,
                                      bool safeIntegers, int flags) {
    // From here SQLite owns the object as user data and frees it through xDestroy. It does so even
    // when registration fails, so nothing is deleted here.
    auto* function = new CustomFunction(env, db, name, fn, safeIntegers);
    int status = sqlite3_create_function_v2(db->handle(), name.c_str(), argc, flags, function, xFunc, nullptr,
                                            nullptr, xDestroy);
    if (status != SQLITE_OK) {
        db->throwRegistrationError(env, status);
        return false;
    }
    return true;
}

CustomFunction::CustomFunction(napi_env env, Database* db, const std::string& name, napi_value fn,
                               bool safeIntegers)
    : name_(name), db_(db), env_(env), fn_(Napi::Persistent(Napi::Function(env, fn))), safeIntegers_(safeIntegers) {}

CustomFunction::~CustomFunction() = default;

void CustomFunction::xDestroy(void* self) { delete static_cast<CustomFunction*>(self); }

void CustomFunction::propagateJSError(sqlite3_context* context) {
    // The flag tells the statement's caller that the real error is the pending JavaScript
    // exception. The empty SQLite message only makes the statement fail.
    db_->state().jsErrorPending = true;
    sqlite3_result_error(context, "", 0);
}

std::string CustomFunction::getDataErrorPrefix() { return "User-defined function " + name_ + "() returned"; }

void CustomFunction::xFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* self = static_cast<CustomFunction*>(sqlite3_user_data(context));
    napi_env env = self->env_;
    // The scope releases the argument and result handles made for this one call when xFunc
    // returns.
    Napi::HandleScope scope(env);
    // Another callback of this statement may already have failed: nothing more may run in JavaScript.
    if (JsCall::exceptionPending(env)) {
        self->propagateJSError(context);
        return;
    }
    JsCall::Arguments<4> arguments(static_cast<size_t>(argc));
    for (int index = 0; index < argc; ++index) {
        // Each argument is converted with this function's own safe-integer choice. For example, an
        // SQL integer 5 arrives as 5n when the choice is on and as 5 when it is off.
        arguments[index] = Data::getValueJS(env, argv[index], self->safeIntegers_);
    }
    napi_value result = nullptr;
    // A throw from the JavaScript function leaves its exception pending, and the SQL call then
    // fails through propagateJSError.
    if (!JsCall::call(env, self->fn_.Value(), nullptr, arguments.size(), arguments.data(), &result)) {
        self->propagateJSError(context);
        return;
    }
    // A value that is refused throws with this function's prefix from getDataErrorPrefix and then
    // fails the call.
    Data::resultValueFromJS(env, context, result, *self);
}
