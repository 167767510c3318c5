/*
 * Gives each path the identifier of the first admitted type its file conforms to, or nothing.
 * classify resolves the admitted identifiers once, then runs classifyOne on each path in order.
 * classifyOne types a file by its extension, with two exceptions: extensions that PICTDecoder
 * lists are judged only by the PICT signature in the file's content, and a type that PICTDecoder
 * calls untyped falls back to that same content test.
 */
#include "Classifier.hpp"

#include "CatalogPreview/PICTDecoder.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Types/ContentType.hpp"


#include <algorithm>

namespace Classifier {
namespace {

constexpr const char* pictIdentifier = "com.apple.pict";

// Admitted order settles ties: the first candidate the type conforms to wins, and the candidate's
// identifier is returned, not the file's own.
std::optional<std::string> firstAdmitted(const ContentType::Type& type, const std::vector<ContentType::Type>& admitted) {
    for (const auto& candidate : admitted) {
        if (type.conforms(candidate.identifier)) return candidate.identifier;
    }
    return std::nullopt;
}

std::optional<std::string> pictureTest(const std::filesystem::path& path,
                                       const std::vector<ContentType::Type>& admitted) {
    auto pict = ContentType::byIdentifier(pictIdentifier);
    // The platform must know the PICT type and the file must carry the PICT signature; the answer
    // is then the first admitted type that PICT conforms to.
    if (!pict || !PICTDecoder::hasSignature(path)) return std::nullopt;
    return firstAdmitted(*pict, admitted);
}

std::optional<std::string> classifyOne(const std::filesystem::path& path,
                                       const std::vector<ContentType::Type>& admitted) {
    // Missing paths, directories and other files that Files::isRegularFile rejects get nothing
    // without being typed.
    if (!Files::isRegularFile(path.string())) return std::nullopt;
    const std::string extension = ContentType::extensionOf(path);
    if (std::find(PICTDecoder::contentCheckedExtensions.begin(), PICTDecoder::contentCheckedExtensions.end(),
                  extension) != PICTDecoder::contentCheckedExtensions.end()) {
        return pictureTest(path, admitted);
    }
    // A file without an extension is plain data, as the platform types it.
    auto type = extension.empty() ? ContentType::byIdentifier("public.data") : ContentType::forExtension(extension);
    if (!type) return std::nullopt;
    if (auto found = firstAdmitted(*type, admitted)) return found;
    if (PICTDecoder::isUntyped(*type)) {
        return pictureTest(path, admitted);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::optional<std::string>> classify(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& admit) {
    std::vector<ContentType::Type> admitted;
    for (const auto& identifier : admit) {
        // Identifiers the platform does not know are dropped, so they can never match; the rest
        // keep their order.
        if (auto type = ContentType::byIdentifier(identifier)) admitted.push_back(std::move(*type));
    }
    std::vector<std::optional<std::string>> types;
    types.reserve(paths.size());
    // There is one answer per path, in the same order, so callers can pair answers with paths by
    // index.
    for (const auto& path : paths) types.push_back(classifyOne(path, admitted));
    return types;
}

ClassifyResponse answer(const ClassifyRequest& request) {
    ClassifyResponse response;
    response.id = request.id;
    response.types = classify(request.paths, request.admit);
    return response;
}

}  // namespace Classifier
