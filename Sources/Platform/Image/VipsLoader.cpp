#include "Platform/Image/VipsLoader.hpp"

#include "Platform/Image/ReadAhead.hpp"

#include <string>

namespace PlatformImage::VipsLoader {

bool accepts(const LoadRequest& request) { return !request.state.raw; }

// The target never exceeds the stored long side, so the thumbnail cannot enlarge. (vips' own
// "size down" misjudges JPEG 2000 resolution levels and shrinks small pictures to 2 pixels.)
LoadOutcome thumbnail(LoadRequest& request) {
    const PictureSource::State& state = request.state;
    const std::size_t index = request.index;
    const int target = request.target;
    const gboolean noRotate = request.options.withTransform ? FALSE : TRUE;
    VipsImage* out = nullptr;
    const std::string page = index == 0 ? std::string() : "page=" + std::to_string(state.pageOf(index));
    int failed = 1;
    // A PNG is read in stored order whatever its size, with nothing to shrink on load: its rows are
    // decoded on a thread of their own while the workers resample them.
    Vips::Image fed;
    if (state.type == "public.png" && index == 0 && !state.loadsByName) {
        Vips::SizedForReadAhead sized;
        if (Vips::Image loaded = loadStored(state, index)) fed = Vips::readAhead(loaded.get());
        if (fed) failed = vips_thumbnail_image(fed.get(), &out, target, "height", target, "no_rotate", noRotate, nullptr);
    }
    if (fed) {
        // Made from the rows read ahead.
    } else if (state.loadsByName) {
        failed = vips_thumbnail(state.nameWith(page).c_str(), &out, target, "height", target, "no_rotate", noRotate, nullptr);
    } else if (Vips::Source source = state.source()) {
        failed = vips_thumbnail_source(source.get(), &out, target, "height", target, "no_rotate", noRotate,
                                       "option_string", page.c_str(), nullptr);
    }
    if (failed || !out) {
        vips_error_clear();
        return fail(ThumbnailError::undecodable);
    }
    Vips::Image holder(out);
    auto picture = Vips::toPicture(out);
    vips_error_clear();
    releaseLater(request.state, std::move(holder));
    if (!picture) return fail(ThumbnailError::undecodable);
    return picture.value();
}

}  // namespace PlatformImage::VipsLoader
