// Checking declared arguments, and the wording of each refusal.
#include "Arguments.hpp"

#include "Errors.hpp"
#include "Values.hpp"

#include <cassert>
#include <string>

namespace {

const char* const ordinals[maxCheckedArguments] = {
    "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
};

// Tests one argument against one expectation. Only `present` compares the index with the argument
// count; the typed checks go through the Values helpers.
bool satisfies(const Napi::CallbackInfo& info, size_t index, Expect expect) {
    napi_env env = info.Env();
    switch (expect) {
        case Expect::string:
            return isString(env, info[index]);
        case Expect::object:
            return isObject(env, info[index]);
        case Expect::boolean:
            return isBoolean(env, info[index]);
        case Expect::int32:
            return isInt32(env, info[index]);
        case Expect::function:
            return isFunction(env, info[index]);
        case Expect::present:
            return info.Length() > index;
    }
    // Reached only with a value outside the enum.
    return false;
}

// The refusal's text; the article of "present" stays "a" before every ordinal, as the host expects.
std::string refusal(size_t index, Expect expect) {
    // The index stays below maxCheckedArguments (checkArguments asserts this), so the lookup stays
    // inside the table.
    const char* ordinal = ordinals[index];
    switch (expect) {
        case Expect::string:
            return std::string("Expected ") + ordinal + " argument to be a string";
        case Expect::object:
            return std::string("Expected ") + ordinal + " argument to be an object";
        case Expect::boolean:
            return std::string("Expected ") + ordinal + " argument to be a boolean";
        case Expect::int32:
            return std::string("Expected ") + ordinal + " argument to be a 32-bit signed integer";
        case Expect::function:
            return std::string("Expected ") + ordinal + " argument to be a function";
        case Expect::present:
            return std::string("Expected a ") + ordinal + " argument";
    }
    return {};
}

}  // namespace

// Walks the expectations with `index` as the argument position. For example, {string, present}
// called with one string passes the first check. The second then fails, because the length 1 is
// not greater than 1, and throws "Expected a second argument".
bool checkArguments(const Napi::CallbackInfo& info, std::initializer_list<Expect> expected) {
    // Checked only in debug builds; a longer declaration would index past the ten ordinals.
    assert(expected.size() <= maxCheckedArguments && "no ordinal for the argument");
    size_t index = 0;
    for (Expect expect : expected) {
        // Stops at the first failure, so one call throws at most one type error.
        if (!satisfies(info, index, expect)) {
            throwTypeError(info.Env(), refusal(index, expect).c_str());
            return false;
        }
        ++index;
    }
    return true;
}
