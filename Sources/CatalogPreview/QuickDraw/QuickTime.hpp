// The picture opcode 0x8200, which carries one image compressed by a QuickTime codec: where and how
// the image is placed (transform, matte, transfer mode, source rectangle and mask), its image
// description with the atoms after it, and the image bytes.
#pragma once
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRegions.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawResolution.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawTypes.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuickDraw {

// A QuickTime quality value; 1024 to 1087 is lossless.
struct QuickTimeQuality {
    std::uint32_t rawValue = 0;
    std::string description() const;  // "Lossless" or "N%", then the low six bits when set
};

// A decoded picture as three planes, for the platform to convert (Bits.hpp).
struct YUV420Image;

// What became of an image description's data while the picture was parsed.
struct QuickTimePictureDataStatus {
    enum class Kind { decoded, yuv420, unchanged, patched };
    Kind kind = Kind::unchanged;
    std::shared_ptr<const PixMapMetadata> decodedMetaData;  // decoded: the pixels in data are these
    std::shared_ptr<const YUV420Image> yuv420;              // yuv420: the decoded picture

    std::string description() const;
};

// One QuickTime image description and its image bytes.
class QuickTimeIdsc {
public:
    MacTypeCode codecType;
    std::int64_t imageVersion = 0;
    std::int64_t imageRevision = 0;
    MacTypeCode compressorDevelopper;
    std::optional<QuickTimeQuality> temporalQuality;
    std::optional<QuickTimeQuality> spatialQuality;
    QDDelta dimensions;  // width as dh, height as dv
    QDResolution resolution = QDResolution::defaultResolution();
    std::int64_t dataSize = 0;
    std::int64_t frameCount = 0;
    std::string compressionName;
    std::int64_t depth = 0;
    std::optional<std::int64_t> clutId;
    std::int64_t idscSize = 0;  // the description's size, its atoms included
    std::optional<std::vector<std::uint8_t>> data;
    QuickTimePictureDataStatus dataStatus;

    // The standard colour table that clutId names, if any.
    std::shared_ptr<const QDColorTable> clut() const;
    std::string description() const;
};

class QuickTimePayload {
public:
    std::vector<std::array<FixedPoint, 3>> transform;  // three rows once loaded
    std::optional<QDRect> matte;
    QuickDrawMode mode;
    std::optional<QDRegion> srcMask;  // its bounding box is where the image is drawn
    std::int64_t accuracy = 0;
    std::shared_ptr<QuickTimeIdsc> idsc = std::make_shared<QuickTimeIdsc>();
    std::map<std::string, std::string> metadata;  // "copyright"

    std::string description() const;
};

struct QuickTimeOpcode {
    std::int16_t opcodeVersion = 0;
    // Shared: every copy of the opcode refers to the payload that loading fills.
    std::shared_ptr<QuickTimePayload> quicktimePayload = std::make_shared<QuickTimePayload>();

    // Reads a 32-bit length and that many bytes, and the whole record from them; the picture reader
    // always ends 4 + length bytes further on. Failures inside the atom area are logged, not returned.
    Result<Unit, PictureError> load(QuickDrawDataReader& reader);
    std::string description() const;
};

// The 86-byte image description at the reader's position.
Result<std::shared_ptr<QuickTimeIdsc>, QuickDrawError> readQuickTimeIdsc(QuickDrawDataReader& reader);
// Walks the extension atoms that fill the reader: a nested "idsc" replaces the payload's
// description, a "meta" atom sets its metadata.
Result<Unit, PictureError> parseQuickTimeStream(QuickDrawDataReader& reader, QuickTimePayload& quicktimePayload);
Result<std::map<std::string, std::string>, QuickDrawError> readQuickTimeMeta(QuickDrawDataReader& reader);
Result<std::optional<QuickTimeQuality>, QuickDrawError> readQuickTimeQuality(QuickDrawDataReader& reader);

// Routes the image data by its codec: decodes it, patches it for the picture decoder, or leaves it
// as it is, and records which in dataStatus. Fails when the description holds no data.
Result<Unit, PictureError> patchQuickTimeImage(QuickTimeIdsc& quicktimeImage);
// The three patches: a BMP header ("WRLE") or an SGI header (".SGI") put in front of the bytes, or
// "raw " pixels described as 32-bit pixels, as they stand.
Result<Unit, PictureError> patchQuickTimeBMP(QuickTimeIdsc& quicktimeImage);
Result<Unit, PictureError> patchQuickTimeSGI(QuickTimeIdsc& quicktimeImage);
Result<Unit, PictureError> patchQuickTimeRaw(QuickTimeIdsc& quicktimeImage);
// The content type given to the picture decoder as its hint for the description's codec.
std::string codecToContentType(const QuickTimeIdsc& qtImage);

}  // namespace QuickDraw
