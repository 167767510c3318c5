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
    static std::unique_ptr<SVGDocument> open(const std::filesystem::path& path);
    ~SVGDocument();
    SVGDocument(const SVGDocument&) = delete;
    SVGDocument& operator=(const SVGDocument&) = delete;

    // The drawing's own size in pixels (from its width and height, else its view box); nothing
    // when it declares neither.
    std::optional<PageSize> size() const;

    // The drawing stretched to width x height pixels over a transparent background.
    std::optional<Bitmap> render(int width, int height) const;

private:
    struct State;
    explicit SVGDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace PlatformGraphics
