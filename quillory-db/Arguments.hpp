// The argument checks of the binding's methods: each method declares, in order, what its arguments must
// be, and the first argument that is not so is refused with a type error that names its position.
#pragma once
#include <napi.h>

#include <cstdint>
#include <initializer_list>

// What one argument must be. A typed argument is refused with "Expected third argument to be a
// boolean" and the like; `present` only needs the argument to be there ("Expected a seventh argument").
enum class Expect : uint8_t { string, object, boolean, int32, function, present };

// Most arguments a declaration may name: the messages have ordinals up to "tenth".
constexpr size_t maxCheckedArguments = 10;

// Checks the call's arguments against the declaration in order; throws the first failure's type error
// and returns false.
bool checkArguments(const Napi::CallbackInfo& info, std::initializer_list<Expect> expected);
