#include "Platform/Metadata/CanonicalText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace CanonicalText {

bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString first = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const icu::UnicodeString second = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    // Ill-formed input turns into replacement characters, which could make two different texts
    // equal: such texts match only byte for byte, above.
    if (first.indexOf(static_cast<char16_t>(0xFFFD)) >= 0 || second.indexOf(static_cast<char16_t>(0xFFFD)) >= 0) return false;
    const icu::UnicodeString left = nfc->normalize(first, status);
    const icu::UnicodeString right = nfc->normalize(second, status);
    return U_SUCCESS(status) && left == right;
}

}  // namespace CanonicalText
