// PICT pictures: the opcode parser over the picture, then the renderer at a small size (a preview
// is drawn at the size that is asked for, not at the frame's).
#include "CatalogPreview/QuickDraw/QuickDrawParser.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = QuickDrawDataReader::make(std::vector<std::uint8_t>(data, data + size), 0);
    if (!reader) return 0;
    QDParser parser(std::move(reader).value());
    auto picture = parser.parse();
    if (!picture) return 0;
    (void)picture->description();
    const double width = std::abs(picture->frame.width().value());
    const double height = std::abs(picture->frame.height().value());
    const double longest = std::max(width, height);
    if (!(longest > 0)) return 0;
    const double zoom = std::min(1.0, 192.0 / longest);
    auto context = QuickdrawCGRenderer::makeContext(*picture, zoom);
    if (!context) return 0;
    QuickdrawCGRenderer renderer(context.get());
    (void)renderer.execute(*picture, zoom);
    return 0;
}
