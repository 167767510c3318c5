// The failures of the analyses: what a caller shows after its own lead-in, with a domain and a
// code for the bracketed tail of a one-line error text.
#pragma once
#include <cstdint>
#include <string>

namespace PlatformVision {

enum class ErrorKind {
    emptyPicture,           // no pixels to analyse
    modelUnreadable,        // the classifier model is there but does not load
    labelsUnreadable,       // the labels file is missing, empty or unreadable
    classificationFailed,   // the model ran and failed, or gave a result we cannot read
    recognizerUnavailable,  // the text recognizer or its English data could not be started
    recognitionFailed,      // the text recognizer ran and failed
};

struct Error {
    ErrorKind kind = ErrorKind::emptyPicture;
    std::string detail;      // what the library reported, or the offending value
    std::int64_t code = 0;   // the library's own error code where it has one

    std::string description() const;  // one English phrase
    std::string domain() const;        // the library that failed ("opencv.dnn", "tesseract")
};

}  // namespace PlatformVision
