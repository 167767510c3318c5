// Whether the tests were built with a sanitizer, for tests whose measure a sanitizer's runtime
// changes (memory it keeps resident, descriptors it needs of its own).
#pragma once

namespace TestSupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif
#else
inline constexpr bool addressSanitized = false;
#endif

#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
inline constexpr bool undefinedSanitized = true;
#else
inline constexpr bool undefinedSanitized = false;
#endif
#else
inline constexpr bool undefinedSanitized = false;
#endif

// Built with either sanitizer.
inline constexpr bool sanitized = addressSanitized || undefinedSanitized;

}  // namespace TestSupport
