#include "Operations/PanoramaOp.hpp"

#include "Decoding/CutShort.hpp"
#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/QTVR.hpp"
#include "Decoding/Sphere.hpp"
#include "Operations/Router.hpp"

#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Image/PictureDestination.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace PanoramaOp {
namespace {

using ImageEncoder::Error;
using ImageEncoder::ErrorKind;
using ImageEncoder::writeFailed;
using PlatformImage::Picture;
using PlatformImage::PictureSource;

// The written side of a photo sphere: no larger than its own, nor than the host asks (16 to 16384).
constexpr std::int64_t smallestEdge = 16;
constexpr std::int64_t largestEdge = 16384;

constexpr double jpegQuality = 0.92;

PanoramaResponse failed(const PanoramaRequest& request, std::string error) {
    PanoramaResponse response;
    response.id = request.id;
    response.error = std::move(error);
    return response;
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A folder opened once: every file is made and renamed relative to it, so a link planted in the
// path after the check cannot send a later file elsewhere.
class Folder {
public:
    explicit Folder(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error_(errno) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    std::optional<Error> openingError() const {
        if (descriptor_ >= 0) return std::nullopt;
        return writeFailed(error_);
    }

    // One durable replacement of `name` relative to the folder: a new file without a name (or a
    // fresh hidden file made exclusively and without following links, where the folder takes no
    // unnamed file), to be renamed onto the name, which replaces whatever entry has it (a link
    // there is replaced, not followed). The view gets the mode an export gets, 0666 less the umask,
    // as any file the user makes.
    Result<DurableWrite::Replacement, int> begin(const std::string& name) const {
        return DurableWrite::Replacement::beginIn(descriptor_, name, 0666);
    }

    // Writes bytes in place of `name` through one such replacement.
    Result<Unit, Error> replace(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        auto replacement = begin(name);
        if (!replacement) return fail(writeFailed(replacement.error()));
        if (int error = DurableWrite::writeAll(replacement->descriptor(), bytes)) return fail(writeFailed(error));
        if (int error = replacement->place()) return fail(writeFailed(error));
        return Unit{};
    }

private:
    int descriptor_;
    int error_;
};

PanoramaView viewOf(const QTVR::View& view) {
    return PanoramaView{view.minPan,     view.maxPan,     view.minTilt,     view.maxTilt,   view.minFOV,
                        view.maxFOV,     view.defaultPan, view.defaultTilt, view.defaultFOV};
}

PanoramaResponse quickTimeVR(const PanoramaRequest& request) {
    auto panorama = QTVR::read(request.path);
    if (!panorama) return failed(request, panorama.error().description());
    // A movie that gives no picture has nothing to show a viewer.
    if (panorama->images.empty()) return failed(request, "the panorama holds no pictures");
    auto files = writeViews(panorama->images, request.targetDirectory);
    if (!files) return failed(request, files.error().description());
    PanoramaResponse response;
    response.id = request.id;
    response.kind = QTVR::name(panorama->kind);
    response.width = panorama->images.front().width();
    response.height = panorama->images.front().height();
    response.view = viewOf(panorama->view);
    response.files = std::move(files).value();
    return response;
}

// The view of a sphere written by one pipeline from the opened file to the new file that
// becomes "0.jpg", so that memory follows rows and never holds the picture. Nothing, and nothing
// left behind, where that pipeline does not give what decoding gives: a picture to be turned, a
// kind the pipeline does not take, a failure on the way (the decoding road then answers it), or a
// picture that came out flat or warned of missing data from a file that ends early (the decoding
// road judges a file cut short).
std::optional<PanoramaResponse> streamed(const PanoramaRequest& request, const PictureSource& source, std::int64_t edge) {
    if (ImageDecoder::override(request.orientation, source.properties(0))) return std::nullopt;
    const Folder folder(request.targetDirectory);
    if (folder.openingError()) return std::nullopt;
    const std::string name = "0.jpg";
    auto replacement = folder.begin(name);
    if (!replacement) return std::nullopt;
    auto written = source.writeJpeg({.maxPixelSize = static_cast<int>(edge), .quality = jpegQuality},
                                    replacement->descriptor());
    if (!written) return std::nullopt;
    if ((written->flat || written->loaderWarned) && source.file() && CutShort::endsEarly(*source.file(), source.type()))
        return std::nullopt;
    if (replacement->place() != 0) return std::nullopt;
    PanoramaResponse response;
    response.id = request.id;
    response.kind = "sphere";
    response.width = written->width;
    response.height = written->height;
    response.files = std::vector<std::string>{(std::filesystem::path(request.targetDirectory) / name).string()};
    return response;
}

}  // namespace

Result<std::vector<std::uint8_t>, Error> jpeg(const Picture& picture) {
    PlatformImage::DestinationOptions options;
    options.quality = jpegQuality;
    auto bytes = PlatformImage::encodePicture(picture, PlatformImage::DestinationFormat::jpeg, options);
    if (!bytes) return fail(Error{ErrorKind::destinationFailed, {}});
    return std::move(bytes).value();
}

Result<std::vector<std::string>, Error> writeViews(const std::vector<Picture>& pictures, const std::string& directory) {
    if (holdsNul(directory)) return fail(Error{ErrorKind::writeFailed, "the folder's path holds a NUL byte"});
    const Folder folder(directory);
    if (auto error = folder.openingError()) return fail(*error);
    // A failed write ends the request with the views already written left in place, each of
    // which replaced whole whatever had its name; nothing is removed, so a view that was there
    // before the request is never lost.
    std::vector<std::string> paths;
    for (std::size_t index = 0; index < pictures.size(); ++index) {
        auto bytes = jpeg(pictures[index]);
        if (!bytes) return fail(bytes.error());
        const std::string name = std::to_string(index) + ".jpg";
        auto written = folder.replace(name, bytes.value());
        if (!written) return fail(written.error());
        paths.push_back((std::filesystem::path(directory) / name).string());
    }
    return paths;
}

PanoramaResponse sphere(const PanoramaRequest& request) {
    std::optional<std::int64_t> orientation;
    if (request.orientation && *request.orientation >= 1 && *request.orientation <= 8) orientation = request.orientation;
    // A movie is no still picture: it is not handed to the picture loaders at all.
    if (MovieDecoder::handles(request.path)) return failed(request, "the file is not a panorama");
    auto source = PictureSource::open(request.path);
    if (!source) return failed(request, "the file is not a panorama");
    auto found = Sphere::read(source.value(), orientation);
    if (!found) return failed(request, "the file is not a panorama");
    const std::int64_t asked = std::clamp(request.maxEdge.value_or(largestEdge), smallestEdge, largestEdge);
    const std::int64_t edge = std::min(std::max(found->width, found->height), asked);
    if (auto response = streamed(request, source.value(), edge)) return std::move(*response);
    // The sphere is written as an 8-bit JPEG: a 16-bit one is reduced while it is decoded.
    auto decoded = ImageDecoder::decode(request.path, edge, orientation, std::nullopt,
                                        {.frame = ImageDecoder::Frame::whole, .eightBitSRGB = true});
    if (!decoded) return failed(request, description(decoded.error()));
    auto files = writeViews({decoded->picture}, request.targetDirectory);
    if (!files) return failed(request, files.error().description());
    PanoramaResponse response;
    response.id = request.id;
    response.kind = "sphere";
    response.width = decoded->picture.width();
    response.height = decoded->picture.height();
    response.files = std::move(files).value();
    return response;
}

PanoramaResponse answer(const PanoramaRequest& request) {
    if (holdsNul(request.targetDirectory))
        return failed(request, Error{ErrorKind::writeFailed, "the folder's path holds a NUL byte"}.description());
    if (holdsNul(request.path)) return failed(request, description(DecodeError::unreadable));
    // Object movies and version 1 panoramas are recognised too, and refused by the reader.
    Router::Walk roads(Router::Operation::panorama, {request.path});
    if (roads.next() == Router::Road::quickTimeVR) return quickTimeVR(request);
    return sphere(request);
}

}  // namespace PanoramaOp
