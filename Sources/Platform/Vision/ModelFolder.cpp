// Where the classifier's model is installed: apart from the classifier, so that a program can find
// it without loading OpenCV.
#include "Platform/Vision/ImageClassifier.hpp"

namespace PlatformVision {

std::filesystem::path ImageClassifier::installedModelFolder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (program.parent_path() / ".." / "share" / "quillory" / "models").lexically_normal();
}

}  // namespace PlatformVision
