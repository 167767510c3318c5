// SVG drawings, measured and drawn into a bitmap.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/PDFDocument.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace PlatformGraphics {

class SVGDocument {
public:
    // An SVG file larger than this is not read: it bounds the memory of one drawing.
    static constexpr std::uintmax_t maxFileBytes = 64 * 1024 * 1024;

    // The drawing, or nothing when the file cannot be read or parsed. The drawing is read from its
    // bytes alone: pictures and styles it names in other files are not fetched.
    // Lengths in physical units (mm, in, pt) are measured at `dpi` pixels an inch, or at the
    // library's own resolution when it is 0.
    static std::unique_ptr<SVGDocument> open(const std::filesystem::path& path, double dpi = 0);
    ~SVGDocument();
    SVGDocument(const SVGDocument&) = delete;
    SVGDocument& operator=(const SVGDocument&) = delete;

    // The drawing's own size in pixels (from its width and height, else its view box); nothing
    // when it declares neither.
    std::optional<PageSize> size() const;

    // The drawing's size as a picture: its width and height in pixels when both are known; else
    // the size of its view box, or its width with the view box's proportions; else the extent of
    // what it draws. Nothing when the drawing cannot be measured.
    std::optional<PageSize> measuredSize() const;

    // The drawing stretched to width x height pixels (up to BitmapContext::maxSurfaceSide a side)
    // over a transparent background.
    std::optional<Bitmap> render(int width, int height) const;
    // The rectangle `part` of that drawing alone, in a bitmap of the part's size: the pixels render()
    // gives there, with no more of the drawing held than bands of its rows. Nothing when the part is
    // empty or leaves the width x height drawing.
    std::optional<Bitmap> renderPart(int width, int height, PixelRect part) const;

private:
    struct State;
    explicit SVGDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace PlatformGraphics
