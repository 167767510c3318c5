#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <string>

Result<Unit, QuickDrawError> checkCodecBuffer(std::string_view codec, std::uint64_t pixels, std::uint64_t bytes,
                                              std::size_t dataSize, std::uint64_t perDataByte) {
    auto refuse = [&](std::string why) {
        return QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                        std::string(codec) + " image of " + std::to_string(pixels) + " pixels in " +
                                            std::to_string(bytes) + " bytes " + why);
    };
    if (pixels > maxCodecPixels || bytes > maxPictureDecodedBytes) {
        return fail(refuse("is larger than any picture may decode to"));
    }
    // Divides rather than multiplies: dataSize × perDataByte may not fit.
    if (perDataByte != 0 && (bytes + perDataByte - 1) / perDataByte > dataSize) {
        return fail(refuse("cannot be filled from " + std::to_string(dataSize) + " bytes of data"));
    }
    return Unit{};
}

QuickDrawError codecReadFailure(const ByteReadError& error) { return QuickDrawError::ioError(error.description()); }
