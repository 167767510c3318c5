// The classifier module: the platform layer's image classifier, over OpenCV's dnn.
#include "Modules/Entries.hpp"

namespace {

using PlatformVision::ImageClassifier;

}  // namespace

// The header gives version, whole-table size and name, which the loader checks before any entry is
// called; it names no start function, so nothing runs as this module opens.
QUILLORY_MODULE_ENTRIES(ClassifierEntries) = {
    {Modules::entriesVersion, sizeof(Modules::ClassifierEntries), Modules::ClassifierEntries::name},
    [](const std::filesystem::path& folder) -> void* { return new ImageClassifier(ImageClassifier::load(folder)); },
    [](void* classifier) { delete static_cast<ImageClassifier*>(classifier); },
    [](const void* classifier, const PlatformVision::Bitmap& bitmap) {
        // The handle is one that load returned and release has not yet deleted.
        return static_cast<const ImageClassifier*>(classifier)->classify(bitmap);
    },
};
