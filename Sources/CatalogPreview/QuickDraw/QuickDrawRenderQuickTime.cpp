// QuickTime images in pictures: decoded pixels, planar YUV pictures, and image data of other
// formats read by the picture layer at the size they show.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRenderSupport.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <algorithm>
#include <cmath>

namespace QuickDraw {

namespace {

// The long side at which a stored picture of the given size shows in the destination: the
// destination's extent in the context's pixels (no more than the context holds), at the scale of
// whichever side needs more of the stored pixels; at least 1 and at most the stored long side.
int shownLongSide(const BitmapContext& context, const QDRect& destination, int storedWidth, int storedHeight) {
    const Matrix m = context.transform();
    const auto box = cgRect(destination);
    double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
    for (const auto& [x, y] : {std::pair{box.x, box.y}, std::pair{box.x + box.width, box.y},
                              std::pair{box.x, box.y + box.height}, std::pair{box.x + box.width, box.y + box.height}}) {
        const double deviceX = m.a * x + m.c * y + m.tx, deviceY = m.b * x + m.d * y + m.ty;
        left = std::min(left, deviceX), right = std::max(right, deviceX);
        top = std::min(top, deviceY), bottom = std::max(bottom, deviceY);
    }
    const double shownWidth = std::min(right - left, static_cast<double>(context.width()));
    const double shownHeight = std::min(bottom - top, static_cast<double>(context.height()));
    const int storedLong = std::max(storedWidth, storedHeight);
    const double scale = std::max(shownWidth / storedWidth, shownHeight / storedHeight);
    if (!std::isfinite(scale)) return storedLong;
    return static_cast<int>(std::clamp(std::ceil(scale * storedLong), 1.0, static_cast<double>(storedLong)));
}

}  // namespace

RenderResult QuickdrawCGRenderer::executeQuickTime(const QuickTimeOpcode& quicktimeOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    const QuickTimePayload& payload = *quicktimeOp.quicktimePayload;
    const QuickDrawTransferMode mode = payload.mode.transferMode();
    SavedState saved(context);
    if (payload.transform.size() < 3) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError,
                                             "No placement matrix for " + quicktimeOp.description()));
    }
    const auto& m = payload.transform;
    QD_TRY(concatenate(context, {m[0][0].value(), m[0][1].value(), m[1][0].value(), m[1][1].value(), m[2][0].value(), m[2][1].value()},
                       "QuickTime matrix"));
    if (!payload.srcMask) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::missingDestinationRect,
                                             "No destination for " + quicktimeOp.description()));
    }
    const QDRect destination = payload.srcMask->boundingBox;
    const QuickTimeIdsc& idsc = *payload.idsc;
    if (!idsc.data) return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimePayload, quicktimeOp.description()});
    const std::vector<std::uint8_t>& data = *idsc.data;

    switch (idsc.dataStatus.kind) {
    case QuickTimePictureDataStatus::Kind::decoded: {
        if (!idsc.dataStatus.decodedMetaData) {
            return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimePayload, quicktimeOp.description()});
        }
        const PixMapMetadata& metadata = *idsc.dataStatus.decodedMetaData;
        if (metadata.clut) QD_TRY(executePaletteImage(metadata, destination, mode, data, *metadata.clut));
        else QD_TRY(executeRGBImage(metadata, destination, mode, data));
        portBits.rawValue = QDPortBits::quickTime;
        return Unit{};
    }
    case QuickTimePictureDataStatus::Kind::yuv420:
        // The platform converts the planar picture; one it cannot convert draws nothing. Either way
        // the picture's own copy of the image stays switched off, as after any QuickTime image.
        if (idsc.dataStatus.yuv420) {
            if (auto image = yuv420Pixels(*idsc.dataStatus.yuv420)) {
                QD_TRY(executeRGBImage(image->meta, destination, mode, image->pixels));
            }
        }
        portBits.rawValue = QDPortBits::quickTime;
        return Unit{};
    case QuickTimePictureDataStatus::Kind::unchanged:
    case QuickTimePictureDataStatus::Kind::patched: break;
    }
    auto source = PlatformImage::PictureSource::fromBytes(data, codecToContentType(idsc));
    if (!source) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed, "CGImageSourceCreateWithData",
                                quicktimeOp.description()));
    }
    // The image is sized by its own header before any pixel is decoded: its description may claim
    // 64 × 48 over data of 20000 × 20000. One no larger than its description, and no larger than
    // any image the renderer holds, is read whole, as described; any other is read only as large
    // as it shows on the canvas (formats that shrink on load do that cheaply), or refused where
    // more pixels than the renderer holds would have to be decoded one by one.
    PlatformImage::ThumbnailOptions options;
    if (auto stored = source->storedSize(0)) {
        const auto [storedWidth, storedHeight] = *stored;
        const bool overLimit = std::int64_t{storedWidth} * storedHeight > maxImagePixels;
        if (overLimit || storedWidth > idsc.dimensions.dh.rounded() || storedHeight > idsc.dimensions.dv.rounded()) {
            if (overLimit && !PlatformImage::shrinksOnLoad(source->type())) {
                return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed,
                                        "The image's own header claims " + std::to_string(storedWidth) + " × " +
                                            std::to_string(storedHeight) + ": too large to decode whole",
                                        quicktimeOp.description()));
            }
            options.maxPixelSize = shownLongSide(context, destination, storedWidth, storedHeight);
        }
    }
    std::optional<PlatformImage::Picture> picture;
    if (source->count() > 0) {
        auto first = source->thumbnail(0, options);
        if (first) picture = std::move(first).value();
    }
    if (!picture) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed,
                                "CGImageSourceCreateImageAtIndex " + source->type() + ": " + std::to_string(source->count()),
                                quicktimeOp.description()));
    }
    const PlatformImage::Picture& image = *picture;
    auto rgba = PlatformImage::rgba8(image, PlatformImage::Alpha::straight);
    const PixMapMetadata metadata =
        convertedImageMeta(image.width() * 4, 8, 32, {FixedPoint::whole(image.width()), FixedPoint::whole(image.height())}, nullptr);
    QD_TRY(drawImage(std::move(rgba), image.width(), image.height(), destination, QuickDrawTransferMode::copyMode, metadata,
                     PlatformGraphics::Interpolation::good));
    portBits.rawValue = QDPortBits::quickTime;
    return Unit{};
}

}  // namespace QuickDraw
