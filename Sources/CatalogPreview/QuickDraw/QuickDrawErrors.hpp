// The failures of picture reading and parsing, shared by the picture code and the legacy codecs, and
// the one rendering of the legacy-picture failures: the case name, then its labelled values in
// parentheses, as in quickDrawIoError(message: "ReadSlice 2:516 beyond 515").
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace QuickDraw {

namespace CaseText {

struct Field {
    std::string_view label;
    std::string text;  // already in its final form: quoted for texts, plain for numbers and records
};

// A text value as it appears inside a case: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text);
// Bytes as a bracketed, comma-separated list of decimal numbers.
std::string byteList(std::span<const std::uint8_t> bytes);
// `name` alone, or `name(label: text, label: text)`; a field without a label is its text alone.
std::string render(std::string_view name, std::span<const Field> fields);
inline std::string render(std::string_view name, std::initializer_list<Field> fields) {
    return render(name, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace CaseText

enum class QuickDrawErrorKind {
    quickDrawIoError,
    unknownOpcodeError,
    unknownQuickDrawVersionError,
    corruptColorTableError,
    invalidStr32,
    invalidClutError,
    clutTooBigError,
    corruptPackbitLine,
    corruptRegion,
    renderingError,
    wrongComponentNumber,
    unsupportedVerb,
    unsupportedQD1Color,
    corruptPayload,
    invalidFract,
    invalidPhotoShopDepth,
    invalidCommentPayload,
    invalidReservedSize,
    invalidPackType,
    corruptRegionLine,
    missingDestinationRect,
    unsupportedBlend,
    cannotBlend,
    cannotConvertToRGB,
    missingColorTableError,
};

struct QuickDrawError {
    QuickDrawErrorKind kind;
    // The message of the cases that carry one, or the text form of the carried record (a colour
    // table, rectangle, verb, colour, reserved type or comment payload).
    std::string text;
    std::string secondText;                  // the background colour of unsupportedBlend
    std::int64_t numbers[3] = {0, 0, 0};     // the integer values, in label order

    std::string description() const;

    static QuickDrawError ioError(std::string message) { return {QuickDrawErrorKind::quickDrawIoError, std::move(message)}; }
    static QuickDrawError withText(QuickDrawErrorKind kind, std::string text) { return {kind, std::move(text)}; }
    static QuickDrawError withNumber(QuickDrawErrorKind kind, std::int64_t number) {
        return {kind, {}, {}, {number, 0, 0}};
    }
};

// Evaluates a Result; on failure returns its error from the enclosing function (whose error type
// converts from it), else yields the value.
#define QD_TRY(expression)                                           \
    ({                                                               \
        auto&& qdTryResult_ = (expression);                          \
        if (!qdTryResult_.ok()) return fail(qdTryResult_.error());   \
        std::move(qdTryResult_).value();                             \
    })

}  // namespace QuickDraw
