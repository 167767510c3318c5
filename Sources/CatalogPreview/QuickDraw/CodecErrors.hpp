// The failures of the legacy image codecs, as one kind of value: a codec names its own cases in its
// own header, each built with its labelled values already in text form, and every one reads as
// every legacy-picture failure does: the case name, then its labelled values in parentheses.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuickDraw {

struct CodecError {
    std::string_view name;                // the case: a literal of the codec that fails
    std::vector<CaseText::Field> fields;  // its values in label order; the labels are literals too

    std::string description() const;
};

// A number as a case's value shows it.
inline std::string decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace QuickDraw
