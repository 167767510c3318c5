#include "Platform/Image/VipsLoader.hpp"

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
    int failed = 0;
    if (index == 0) {
        failed = state.bytes.empty()
                     ? vips_thumbnail(state.path.c_str(), &out, target, "height", target,
                                      "no_rotate", noRotate, nullptr)
                     : vips_thumbnail_buffer(const_cast<std::uint8_t*>(state.bytes.data()), state.bytes.size(), &out,
                                             target, "height", target, "no_rotate", noRotate,
                                             nullptr);
    } else {
        const std::string page = "page=" + std::to_string(state.pageOf(index));
        // vips_thumbnail takes a file's load options in brackets after its name (it has no option
        // string); the last bracketed group is the options, whatever brackets the name holds.
        const std::string named = state.path + "[" + page + "]";
        failed = state.bytes.empty()
                     ? vips_thumbnail(named.c_str(), &out, target, "height", target, "no_rotate", noRotate, nullptr)
                     : vips_thumbnail_buffer(const_cast<std::uint8_t*>(state.bytes.data()), state.bytes.size(), &out,
                                             target, "height", target, "no_rotate", noRotate,
                                             "option_string", page.c_str(), nullptr);
    }
    if (failed || !out) {
        vips_error_clear();
        return fail(ThumbnailError::undecodable);
    }
    Vips::Image holder(out);
    auto picture = Vips::toPicture(out);
    vips_error_clear();
    if (!picture) return fail(ThumbnailError::undecodable);
    return picture.value();
}

}  // namespace PlatformImage::VipsLoader
