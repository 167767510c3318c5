// The text recognition module: the platform layer's recognizer, over tesseract and leptonica.
#include "Modules/Entries.hpp"

QUILLORY_MODULE_ENTRIES(TextRecognitionEntries) = {
    {Modules::entriesVersion, sizeof(Modules::TextRecognitionEntries), Modules::TextRecognitionEntries::name},
    PlatformVision::recognizeText,
};
