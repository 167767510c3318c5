// Aggregate and window functions: one JavaScript accumulator per group, stepped, inverted and read back.
#include "CustomAggregate.hpp"

namespace {

// Null-checked because the start, inverse and result arguments may be absent.
bool isFunctionValue(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

}  // namespace

bool CustomAggregate::registerAggregate(napi_env env, Database* db, const std::string& name, napi_value start,
                                        napi_value step, napi_value inverse, napi_value result, int argc,
                                        bool safeIntegers, int flags) {
    // SQLite owns the object from here on and frees it through xDestroy, including when
    // registration fails.
    auto* aggregate = new CustomAggregate(env, db, name, start, step, inverse, result, safeIntegers);
    // Without an inverse function SQLite gets no value or inverse callback, so the function can
    // only be an ordinary aggregate.
    bool window = isFunctionValue(env, inverse);
    int status = sqlite3_create_window_function(db->handle(), name.c_str(), argc, flags, aggregate, xStep, xFinal,
                                                window ? xValue : nullptr, window ? xInverse : nullptr, xDestroy);
    if (status != SQLITE_OK) {
        db->throwRegistrationError(env, status);
        return false;
    }
    return true;
}

CustomAggregate::CustomAggregate(napi_env env, Database* db, const std::string& name, napi_value start,
                                 napi_value step, napi_value inverse, napi_value result, bool safeIntegers)
    : CustomFunction(env, db, name, step, safeIntegers),
      invokeResult_(isFunctionValue(env, result)),
      invokeStart_(isFunctionValue(env, start)) {
    // inverse_ stays empty otherwise; xStepBase treats a call on an empty function as a failure.
    if (isFunctionValue(env, inverse)) {
        inverse_ = Napi::Persistent(Napi::Function(env, inverse));
    }
    if (invokeResult_) {
        result_ = Napi::Persistent(Napi::Function(env, result));
    }
    start_.set(env, start);
}

CustomAggregate::~CustomAggregate() = default;

void CustomAggregate::propagateJSError(sqlite3_context* context) {
    // Releases the group's value first, so a group that ends in an error does not keep its
    // reference.
    destroyAccumulator(context);
    CustomFunction::propagateJSError(context);
}

CustomAggregate::Accumulator* CustomAggregate::getAccumulator(sqlite3_context* context) {
    // The first nonzero request allocates zero-filled memory, so a new group starts with
    // initialized false and no holder; null only when memory runs out.
    auto* accumulator = static_cast<Accumulator*>(sqlite3_aggregate_context(context, sizeof(Accumulator)));
    if (accumulator == nullptr || accumulator->initialized) {
        return accumulator;
    }
    // Set before the start function runs, so a failing start is not retried: the holder stays null
    // and later calls for the group return at once.
    accumulator->initialized = true;
    napi_value value = nullptr;
    if (invokeStart_) {
        // The start function is called with no arguments and no receiver, once per group.
        if (!JsCall::call(env_, start_.get(env_), nullptr, 0, nullptr, &value)) {
            propagateJSError(context);
            return accumulator;
        }
    } else {
        // Every group starts from the one start value itself, not from a copy of it.
        value = start_.get(env_);
    }
    napi_value holder = nullptr;
    // The value is kept inside a one-element array so that a reference can hold any kind of value,
    // numbers and strings included.
    if (napi_create_array_with_length(env_, 1, &holder) != napi_ok || napi_set_element(env_, holder, 0, value) != napi_ok
        || napi_create_reference(env_, holder, 1, &accumulator->holder) != napi_ok) {
        JsCall::ensureExceptionPending(env_);
        propagateJSError(context);
    }
    return accumulator;
}

void CustomAggregate::destroyAccumulator(sqlite3_context* context) {
    // Asking for 0 bytes never allocates: a group that never started has nothing to release.
    auto* accumulator = static_cast<Accumulator*>(sqlite3_aggregate_context(context, 0));
    if (accumulator != nullptr && accumulator->holder != nullptr) {
        napi_delete_reference(env_, accumulator->holder);
        accumulator->holder = nullptr;
    }
}

// Null when the reference or element cannot be read; each caller treats that as a failure with an
// exception pending.
napi_value CustomAggregate::accumulated(Accumulator* accumulator) {
    napi_value holder = nullptr;
    napi_value value = nullptr;
    if (napi_get_reference_value(env_, accumulator->holder, &holder) != napi_ok
        || napi_get_element(env_, holder, 0, &value) != napi_ok) {
        return nullptr;
    }
    return value;
}

void CustomAggregate::xStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
    xStepBase(context, argc, argv, false);
}

void CustomAggregate::xInverse(sqlite3_context* context, int argc, sqlite3_value** argv) {
    xStepBase(context, argc, argv, true);
}

void CustomAggregate::xValue(sqlite3_context* context) { xValueBase(context, false); }

void CustomAggregate::xFinal(sqlite3_context* context) { xValueBase(context, true); }

void CustomAggregate::xStepBase(sqlite3_context* context, int argc, sqlite3_value** argv, bool inverse) {
    auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
    napi_env env = self->env_;
    // The scope frees the handles made by this one callback when it returns.
    Napi::HandleScope scope(env);
    // An exception left by an earlier callback means no JavaScript may run; the group is only
    // released.
    if (JsCall::exceptionPending(env)) {
        self->propagateJSError(context);
        return;
    }
    Accumulator* accumulator = self->getAccumulator(context);
    if (accumulator == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // No holder means the start value failed earlier and that error was already reported.
    if (accumulator->holder == nullptr) {
        return;
    }
    JsCall::Arguments<5> arguments(static_cast<size_t>(argc) + 1);
    // The accumulated value comes first, then the row's SQL arguments converted to JavaScript.
    arguments[0] = self->accumulated(accumulator);
    for (int index = 0; index < argc; ++index) {
        arguments[index + 1] = Data::getValueJS(env, argv[index], self->safeIntegers_);
    }
    const Napi::FunctionReference& function = inverse ? self->inverse_ : self->fn_;
    napi_value result = nullptr;
    if (arguments[0] == nullptr || function.IsEmpty()
        || !JsCall::call(env, function.Value(), nullptr, arguments.size(), arguments.data(), &result)) {
        JsCall::ensureExceptionPending(env);
        self->propagateJSError(context);
        return;
    }
    napi_valuetype type = napi_undefined;
    napi_typeof(env, result, &type);
    // Returning undefined keeps the current accumulator, as for a step that changes an object in
    // place; any other result replaces it.
    if (type != napi_undefined) {
        napi_value holder = nullptr;
        if (napi_get_reference_value(env, accumulator->holder, &holder) != napi_ok
            || napi_set_element(env, holder, 0, result) != napi_ok) {
            JsCall::ensureExceptionPending(env);
            self->propagateJSError(context);
        }
    }
}

void CustomAggregate::xValueBase(sqlite3_context* context, bool final) {
    auto* self = static_cast<CustomAggregate*>(sqlite3_user_data(context));
    napi_env env = self->env_;
    Napi::HandleScope scope(env);
    // SQLite also finalizes groups while it unwinds a statement that failed in another callback; nothing
    // may run in JavaScript then, but the group's value must still be released.
    if (JsCall::exceptionPending(env)) {
        self->propagateJSError(context);
        return;
    }
    Accumulator* accumulator = self->getAccumulator(context);
    if (accumulator == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    if (accumulator->holder == nullptr) {
        return;
    }
    // A value request marks the group as a window, so the later final call only releases it.
    if (!final) {
        accumulator->isWindow = true;
    } else if (accumulator->isWindow) {
        // The window's values have already been delivered one by one.
        self->destroyAccumulator(context);
        return;
    }
    napi_value value = self->accumulated(accumulator);
    if (value == nullptr) {
        JsCall::ensureExceptionPending(env);
        self->propagateJSError(context);
        return;
    }
    // With a result function, its return value is what SQL sees; otherwise the accumulator itself
    // is returned.
    if (self->invokeResult_) {
        napi_value result = nullptr;
        if (!JsCall::call(env, self->result_.Value(), nullptr, 1, &value, &result)) {
            self->propagateJSError(context);
            return;
        }
        value = result;
    }
    Data::resultValueFromJS(env, context, value, *self);
    // Only the final call releases the group; a window's value calls keep it for the rows that
    // follow.
    if (final) {
        self->destroyAccumulator(context);
    }
}
