// Stereo pictures: a JPEG file's multi-picture index and its stereo descriptor read from the head
// of the file (which may be replaced by the whole file), the eye found, its stream, and the eye's
// cut and size out of a small picture.
#include "Decoding/Stereo.hpp"
#include "FuzzSupport.hpp"
#include "Platform/Image/Picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void look(const Stereo::Eye& eye, std::size_t fileSize) {
    if (eye.offset >= fileSize && eye.offset != 0) std::abort();
    if (!std::isfinite(eye.stretchX) || !std::isfinite(eye.stretchY)) std::abort();
    const Stereo::Size shown = eye.size(640, 480);
    if (shown.width < 1 || shown.height < 1 || shown.width > 1280 || shown.height > 960) std::abort();
    (void)eye.annotate(PropertyMap{{"PixelWidth", std::int64_t{640}}, {"PixelHeight", std::int64_t{480}}});
    static const PlatformImage::Picture picture = [] {
        auto made = PlatformImage::Picture::make(6, 4, PlatformImage::PixelFormat{}, 18, std::vector<std::uint8_t>(72, 90));
        if (!made) std::abort();
        return std::move(made).value();
    }();
    if (auto cut = eye.crop(picture); cut && (cut->width() < 1 || cut->height() < 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzSupport::ScratchFolder folder;
    static const std::string path = folder.path() + "/pair.jps";
    const std::span<const std::uint8_t> bytes(data, size);
    (void)Stereo::reachesPicture(bytes);
    if (auto entries = Stereo::mpEntries(bytes); entries && entries->size() > 64) std::abort();
    if (!folder.write("pair.jps", bytes)) std::abort();

    // As read() takes it: at most the head of the file first.
    std::vector<std::uint8_t> head(data, data + std::min<std::size_t>(size, 262144));
    if (auto eye = Stereo::mpo(head, path)) {
        look(*eye, size);
        if (auto stream = Stereo::eyeStream(path, *eye); stream && stream->size() > size) std::abort();
    }
    if (auto eye = Stereo::jps(head, path)) look(*eye, size);
    return 0;
}
