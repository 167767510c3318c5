/*
 * Turns an Error's kind into text. description gives a phrase, with the detail appended for every
 * kind except emptyPicture. domain names the failing side: the dnn module for the model kinds,
 * tesseract for the recognizer kinds, and the program's own domain for an empty picture.
 */
#include "Platform/Vision/VisionError.hpp"

namespace PlatformVision {

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::emptyPicture:
        return "the picture has no pixels";
    case ErrorKind::modelUnreadable:
        return "the classifier model could not be loaded: " + detail;
    case ErrorKind::labelsUnreadable:
        return "the classifier labels could not be read: " + detail;
    case ErrorKind::classificationFailed:
        return "the classifier could not run: " + detail;
    case ErrorKind::recognizerUnavailable:
        return "the text recognizer could not start: " + detail;
    case ErrorKind::recognitionFailed:
        return "the text recognizer failed: " + detail;
    }
    // Reached only for a value outside the enumerators, such as a cast integer, and then gives an
    // empty string.
    return {};
}

std::string Error::domain() const {
    switch (kind) {
    case ErrorKind::emptyPicture:
        return "quillory.vision";
    case ErrorKind::modelUnreadable:
    case ErrorKind::labelsUnreadable:
    case ErrorKind::classificationFailed:
        return "opencv.dnn";
    case ErrorKind::recognizerUnavailable:
    case ErrorKind::recognitionFailed:
        return "tesseract";
    }
    return {};
}

}  // namespace PlatformVision
