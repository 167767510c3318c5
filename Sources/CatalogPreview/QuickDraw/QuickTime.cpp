/*
 * Reads a picture's QuickTime opcode and prepares its compressed image for drawing. load() bounds
 * every read to the opcode's length. It takes the transform, matte, transfer mode and source mask,
 * then an image description from readQuickTimeIdsc, then any atoms after it through
 * parseQuickTimeStream and readQuickTimeMeta, and finally the remaining bytes as image data.
 * patchQuickTimeImage runs last and rewrites that data and its status by codec: it puts a BMP or
 * SGI header in front, drops an 8-byte prefix, describes the pixel layout of raw data, or decodes
 * through the codec table. The description() functions build the text used in logs and errors.
 */
#include "CatalogPreview/QuickDraw/QuickTime.hpp"

#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

#include "Platform/Log/Log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace QuickDraw {

namespace {

// This is the fixed part of an image description. The bytes of idscSize beyond it are the atoms
// that load() hands to parseQuickTimeStream.
constexpr std::int64_t idscBytes = 86;

// to_chars writes the shortest text that reads back as the same float, which fits within 32
// characters.
std::string floatText(float value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

void logLine(Log::Level level, const std::string& line) {
    Log::write(Log::Category::parser, level, line);
}

}  // namespace

// Outside 1024…1087 the value is scaled to a percentage: 512 gives 512 / 64 = 8, then 8 × 6400 /
// 1024 = 50, so "50%". Nonzero low six bits are appended straight after with no space, so 513
// reads "50%QuickTimeBitDepth(rawValue: 1)".
std::string QuickTimeQuality::description() const {
    std::string text = rawValue >= 1024 && rawValue <= 1087
                           ? "Lossless"
                           : std::to_string(std::uint64_t{rawValue} / 64 * 6400 / 1024) + "%";
    if (rawValue & 0x3F) text += "QuickTimeBitDepth(rawValue: " + std::to_string(rawValue & 0x3F) + ")";
    return text;
}

std::string QuickTimePictureDataStatus::description() const {
    switch (kind) {
    case Kind::decoded:
        return "decoded(decodedMetaData: " + (decodedMetaData ? decodedMetaData->description() : std::string()) + ")";
    case Kind::yuv420: return "yuv420(data: " + (yuv420 ? yuv420->description() : std::string("YUV420Image")) + ")";
    case Kind::unchanged: return "unchanged";
    case Kind::patched: return "patched";
    }
    return {};
}

// readQuickTimeIdsc leaves clutId empty for a negative id, so such a description has no table
// here.
std::shared_ptr<const QDColorTable> QuickTimeIdsc::clut() const {
    return clutId ? QDColorTable::forClutId(*clutId) : nullptr;
}

std::string QuickTimeIdsc::description() const {
    std::string text = "'" + compressionName + "' codec: '" + codecType.description() + "'  version " +
                       std::to_string(imageVersion) + "." + std::to_string(imageRevision) +
                       " dimensions: " + dimensions.description() + ", @ " + resolution.hRes.description() + "×" +
                       resolution.vRes.description();
    if (frameCount > 1) text += " frameCount: " + std::to_string(frameCount);
    text += " depth: " + std::to_string(depth);
    if (spatialQuality) text += " quality: " + spatialQuality->description();
    if (clutId) text += " clutId: " + std::to_string(*clutId);
    // This is the size of the uncompressed image in bytes. For example, 100 × 100 at depth 24
    // gives 30000, and a dataSize of 3000 prints as 10%.
    std::int64_t pixels = dimensions.dh.rounded() * dimensions.dv.rounded() * depth / 8;
    float ratio = static_cast<float>(dataSize) / static_cast<float>(pixels) * 100.0f;
    text += " data <size: " + std::to_string(dataSize) + " (" + floatText(ratio) +
            "%) idscSize: " + std::to_string(idscSize) + " status: " + dataStatus.description();
    if (data) {
        text += " Magic: ";
        // At most the first 16 bytes are printed, two hex digits each, so the data's signature can
        // be recognised in logs.
        for (std::size_t i = 0; i < data->size() && i < 16; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", (*data)[i]);
            text += hex;
        }
        text += " (" + std::to_string(data->size()) + " bytes)";
    }
    return text + ">";
}

std::string QuickTimePayload::description() const {
    std::string text = "[mode: " + mode.description();
    if (srcMask) text += " dstMask: " + srcMask->description();
    text += " transform: [";
    // The transform is printed row by row, three fixed-point values to a row.
    for (std::size_t row = 0; row < transform.size(); ++row) {
        text += row ? ", [" : "[";
        for (std::size_t column = 0; column < 3; ++column) {
            text += (column ? ", " : "") + transform[row][column].description();
        }
        text += "]";
    }
    text += "]";
    if (matte) text += " matte: " + matte->description();
    text += " idsc: " + idsc->description();
    if (!metadata.empty()) {
        text += " metadata: [";
        bool first = true;
        for (const auto& [key, value] : metadata) {
            text += (first ? "" : ", ") + CaseText::quoted(key) + ": " + CaseText::quoted(value);
            first = false;
        }
        text += "]";
    }
    return text + "]";
}

std::string QuickTimeOpcode::description() const {
    return "QuickTimeOpcode(opcodeVersion: " + std::to_string(opcodeVersion) +
           ", quicktimePayload: " + quicktimePayload->description() + ")";
}

Result<Unit, PictureError> QuickTimeOpcode::load(QuickDrawDataReader& pictureReader) {
    // Everything below reads from the opcode's own bytes, so the picture reader moves by exactly
    // 4 + length whatever they hold.
    auto length = QD_TRY(pictureReader.readInt32());
    auto reader = QD_TRY(pictureReader.subReader(length));
    QuickTimePayload& payload = *quicktimePayload;

    // The version comes first, followed by three rows of three fixed-point values forming the
    // matrix.
    opcodeVersion = QD_TRY(reader.readInt16());
    for (int row = 0; row < 3; ++row) {
        std::array<FixedPoint, 3> values;
        for (auto& value : values) value = QD_TRY(reader.readFixed());
        payload.transform.push_back(values);
    }
    auto matteSize = QD_TRY(reader.readInt32());
    auto matte = QD_TRY(QDRect::read(reader));
    // An all-zero rectangle is taken to mean that there is no matte.
    if (matte != QDRect{}) payload.matte = matte;
    payload.mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    auto sourceRect = QD_TRY(QDRect::read(reader));
    payload.accuracy = QD_TRY(reader.readUInt32());
    auto maskSize = QD_TRY(reader.readUInt32());
    // The matte's own bytes, matteSize of them, are skipped unread.
    reader.skip(matteSize);

    auto maskWords = QD_TRY(reader.readUInt16(std::int64_t{maskSize}));
    // The mask's rectangles are held, and charged, only as far as the picture's budget allows; the
    // image is placed by the mask's box alone, so a mask of too many rectangles still places it.
    auto mask = DecodeRegionData(sourceRect, maskWords, std::min(maxRegionBytes, reader.decodedBytesLeft()), &reader.clock());
    // Running out of time always fails the opcode, even though a mask that is merely malformed may
    // be kept.
    if (!mask && reader.clock().ranOut()) return fail(mask.error());
    if (mask) {
        // The rectangles held are charged against the picture's decoded-byte budget before they
        // are stored.
        QD_TRY(reader.reserveDecoded(mask->rects.size() * sizeof(QDRect), "QuickTime mask"));
        payload.srcMask = QDRegion{sourceRect, std::move(mask->rects), mask->maskSize, nullptr};
    } else if (mask.error().kind == QuickDrawErrorKind::quickDrawIoError) {
        payload.srcMask = QDRegion{sourceRect, {}, {}, std::make_shared<const QuickDrawError>(mask.error())};
    } else {
        return fail(mask.error());
    }

    payload.idsc = QD_TRY(readQuickTimeIdsc(reader));
    // A failure to read or walk the atoms is logged and not returned; the outer description then
    // stays in use.
    auto atoms = reader.readData(payload.idsc->idscSize - idscBytes);
    if (!atoms) {
        logLine(Log::Level::error, "Failed atom parsing: " + atoms.error().description());
    } else {
        auto atomReader = QD_TRY(QuickDrawDataReader::make(std::move(atoms).value(), 0, reader.filename()));
        auto walked = parseQuickTimeStream(atomReader, payload);
        if (!walked) logLine(Log::Level::error, "Failed atom parsing: " + walked.error().description());
    }
    // Whatever is left of the opcode after the atoms is the image data that the patch step
    // rewrites.
    payload.idsc->data = reader.readFullData();
    return patchQuickTimeImage(*payload.idsc);
}

Result<std::optional<QuickTimeQuality>, QuickDrawError> readQuickTimeQuality(QuickDrawDataReader& reader) {
    auto raw = QD_TRY(reader.readUInt32());
    // A zero quality word is taken to mean that no quality is given.
    if (raw == 0) return std::optional<QuickTimeQuality>{};
    return std::optional<QuickTimeQuality>{QuickTimeQuality{raw}};
}

Result<std::shared_ptr<QuickTimeIdsc>, QuickDrawError> readQuickTimeIdsc(QuickDrawDataReader& reader) {
    auto idsc = std::make_shared<QuickTimeIdsc>();
    idsc->idscSize = QD_TRY(reader.readUInt32());
    idsc->codecType = QD_TRY(reader.readType());
    reader.skip(8);  // reserved bytes and the data reference index
    idsc->imageVersion = QD_TRY(reader.readUInt16());
    idsc->imageRevision = QD_TRY(reader.readUInt16());
    idsc->compressorDevelopper = QD_TRY(reader.readType());
    idsc->temporalQuality = QD_TRY(readQuickTimeQuality(reader));
    idsc->spatialQuality = QD_TRY(readQuickTimeQuality(reader));
    auto width = QD_TRY(reader.readInt16());
    auto height = QD_TRY(reader.readInt16());
    idsc->dimensions = {FixedPoint::whole(width), FixedPoint::whole(height)};
    auto hRes = QD_TRY(reader.readFixed());
    auto vRes = QD_TRY(reader.readFixed());
    idsc->resolution = {hRes, vRes};
    idsc->dataSize = QD_TRY(reader.readInt32());
    idsc->frameCount = QD_TRY(reader.readInt16());
    idsc->compressionName = QD_TRY(reader.readStr31());
    idsc->depth = QD_TRY(reader.readInt16());
    auto clutId = QD_TRY(reader.readInt16());
    // A negative id leaves clutId empty; patchQuickTimeRaw then picks the standard table for the
    // depth.
    if (clutId >= 0) idsc->clutId = clutId;
    return idsc;
}

Result<Unit, PictureError> parseQuickTimeStream(QuickDrawDataReader& reader, QuickTimePayload& quicktimePayload) {
    std::shared_ptr<QuickTimeIdsc> nested;
    // Every atom takes at least 8 bytes, so the walk ends.
    while (reader.remaining() >= 9) {
        auto size = QD_TRY(reader.readInt32());
        if (size < 8) {
            // The error carries how far the declared size falls short of the header: a size of 3
            // reports −5.
            return fail(QuickTimeError{QuickTimeError::Kind::corruptQuickTimeAtomLength, {}, std::int64_t{size} - 8});
        }
        auto type = QD_TRY(reader.readType());
        auto body = QD_TRY(reader.readData(size - 8));
        std::string name = type.description();
        if (name == "idsc") {
            auto bodyReader = QD_TRY(QuickDrawDataReader::make(std::move(body), 0, reader.filename()));
            nested = QD_TRY(readQuickTimeIdsc(bodyReader));
        } else if (name == "idat") {
            // The image data itself: it follows the atoms as well.
        } else if (name == "meta") {
            auto bodyReader = QD_TRY(QuickDrawDataReader::make(std::move(body), 0, reader.filename()));
            quicktimePayload.metadata = QD_TRY(readQuickTimeMeta(bodyReader));
        } else {
            logLine(Log::Level::debug,
                    "Ignoring QuickTime atom " + name + ": " + std::to_string(std::int64_t{size} - 8) + " bytes");
        }
    }
    // A nested description replaces the outer one only after the whole walk succeeds. A failing
    // atom returns before this point, so the outer description is kept.
    if (nested) quicktimePayload.idsc = std::move(nested);
    return Unit{};
}

Result<std::map<std::string, std::string>, QuickDrawError> readQuickTimeMeta(QuickDrawDataReader& reader) {
    // The leading 32-bit word is read and discarded.
    QD_TRY(reader.readUInt32());
    std::map<std::string, std::string> metadata;
    // Each item needs 8 bytes of header (type, length, language) plus at least one byte.
    while (reader.remaining() >= 9) {
        auto code = QD_TRY(reader.readType());
        auto length = QD_TRY(reader.readUInt16());
        if (code.rawValue == 0xA9637079) {  // "©cpy"
            reader.skip(2);                 // the language
            metadata["copyright"] = QD_TRY(reader.readString(length));
        } else {
            logLine(Log::Level::debug, "Ignoring copyright atom " + code.description());
            // Items share one layout: the language, then the body.
            reader.skip(2 + std::int64_t{length});
        }
    }
    return metadata;
}

Result<Unit, PictureError> patchQuickTimeImage(QuickTimeIdsc& quicktimeImage) {
    if (!quicktimeImage.data) {
        return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimeData, quicktimeImage.description()});
    }
    const std::string code = quicktimeImage.codecType.description();
    // The codec is looked up before the special codes, but the four codes below are handled by
    // their own branches whether or not the table has a row for them.
    const QuickTimeCodec* codec = findQuickTimeCodec(code);
    if (code == "WRLE") return patchQuickTimeBMP(quicktimeImage);
    if (code == ".SGI") return patchQuickTimeSGI(quicktimeImage);
    if (code == "raw ") return patchQuickTimeRaw(quicktimeImage);
    if (code == "mjp2") {
        auto& data = *quicktimeImage.data;
        if (data.size() < 8) return Unit{};  // too short to hold its 8-byte prefix: left as it is
        // The data is replaced by a copy without its first 8 bytes and marked patched.
        quicktimeImage.data = std::vector<std::uint8_t>(data.begin() + 8, data.end());
        quicktimeImage.dataStatus = {QuickTimePictureDataStatus::Kind::patched, nullptr, nullptr};
        return Unit{};
    }
    // Codecs without a decoder here, and codes no row names, hand the data on unchanged.
    if (!codec || (!codec->decode && !codec->decodePlanar)) return Unit{};
    const CodecInput input{quicktimeImage.dimensions, quicktimeImage.depth, quicktimeImage.clut(), *quicktimeImage.data,
                           quicktimeImage.codecType};
    // The table is looked up before decoding, so a codec that needs one fails with missingClut
    // instead of decoding without it.
    if (codec->colourTable == ColourTable::required && !input.clut) {
        return fail(QuickTimeError{QuickTimeError::Kind::missingClut, quicktimeImage.description()});
    }
    if (codec->decodePlanar) {
        // The compressed bytes stay as the data; the status carries the picture.
        auto picture = codec->decodePlanar(input);
        if (!picture) return fail(picture.error());
        quicktimeImage.dataStatus = {QuickTimePictureDataStatus::Kind::yuv420, nullptr,
                                     std::make_shared<const YUV420Image>(std::move(picture).value())};
        return Unit{};
    }
    auto image = codec->decode(input);
    if (!image) return fail(image.error());
    // The decoded pixels replace the compressed bytes, and the status carries their metadata.
    quicktimeImage.data = std::move(image.value().pixels);
    quicktimeImage.dataStatus = {QuickTimePictureDataStatus::Kind::decoded,
                                 std::make_shared<const PixMapMetadata>(std::move(image.value().meta)), nullptr};
    return Unit{};
}

Result<Unit, PictureError> patchQuickTimeBMP(QuickTimeIdsc& quicktimeImage) {
    if (!quicktimeImage.data) {
        return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimeData, quicktimeImage.description()});
    }
    const auto& bytes = *quicktimeImage.data;
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 26);
    // Values are written little-endian. put32 writes the low half first, so 26 becomes 1A 00 00
    // 00.
    auto put16 = [&](std::uint32_t value) { out.insert(out.end(), {std::uint8_t(value), std::uint8_t(value >> 8)}); };
    auto put32 = [&](std::uint32_t value) { put16(value & 0xFFFF), put16(value >> 16); };
    out.insert(out.end(), {'B', 'M'});
    // This is a 14-byte file header (signature, total size, reserved word, pixel offset 26)
    // followed by a 12-byte core header. A 1000-byte payload therefore gives a total size of 1026.
    put32(static_cast<std::uint32_t>(bytes.size() + 26));
    put32(0);
    put32(26);
    put32(12);
    // Width and height are narrowed to 16 bits, since the 12-byte header stores them that way.
    put16(static_cast<std::uint16_t>(quicktimeImage.dimensions.dh.rounded()));
    put16(static_cast<std::uint16_t>(quicktimeImage.dimensions.dv.rounded()));
    put16(1);
    put16(static_cast<std::uint16_t>(quicktimeImage.depth));
    out.insert(out.end(), bytes.begin(), bytes.end());
    quicktimeImage.data = std::move(out);
    quicktimeImage.dataStatus = {QuickTimePictureDataStatus::Kind::patched, nullptr, nullptr};
    return Unit{};
}

Result<Unit, PictureError> patchQuickTimeSGI(QuickTimeIdsc& quicktimeImage) {
    if (!quicktimeImage.data) {
        return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimeData, quicktimeImage.description()});
    }
    const std::int64_t depth = quicktimeImage.depth;
    std::uint8_t bytesPerChannel = 0;
    std::uint16_t channels = 0;
    // Depths up to 8 give one channel of depth / 8 bytes, so depth 8 gives 1. Depth 16 gives three
    // channels with the byte width left at 0, and depths 24 and 32 give three channels of one byte
    // each.
    if (depth <= 8) bytesPerChannel = static_cast<std::uint8_t>(depth >= 0 ? depth / 8 : 0), channels = 1;
    else if (depth == 16) bytesPerChannel = 0, channels = 3;
    else if (depth == 24 || depth == 32) bytesPerChannel = 1, channels = 3;
    else return fail(BlittingError::unsupportedDepth(depth));
    // The header is 512 bytes, big-endian: magic 474, storage byte 1, bytes per channel, the
    // channel count (at offsets 4 and 10), then width and height. The minimum pixel value stays 0.
    std::vector<std::uint8_t> out(512, 0);
    auto put16 = [&](std::size_t at, std::uint16_t value) { out[at] = std::uint8_t(value >> 8), out[at + 1] = std::uint8_t(value); };
    put16(0, 474);
    out[2] = 1;
    out[3] = bytesPerChannel;
    put16(4, channels);
    put16(6, static_cast<std::uint16_t>(quicktimeImage.dimensions.dh.rounded()));
    put16(8, static_cast<std::uint16_t>(quicktimeImage.dimensions.dv.rounded()));
    put16(10, channels);
    out[19] = 255;  // the largest pixel value, 32-bit at offset 16
    const auto& bytes = *quicktimeImage.data;
    out.insert(out.end(), bytes.begin(), bytes.end());
    quicktimeImage.data = std::move(out);
    quicktimeImage.dataStatus = {QuickTimePictureDataStatus::Kind::patched, nullptr, nullptr};
    return Unit{};
}

Result<Unit, PictureError> patchQuickTimeRaw(QuickTimeIdsc& quicktimeImage) {
    const std::int64_t depth = quicktimeImage.depth;
    std::int64_t cmpSize = 0;
    std::shared_ptr<const QDColorTable> clut;
    if (depth <= 8) {
        // Indexed pixels: the description's table, or the standard one of the depth when it names
        // none (clutId -1 asks for the default table).
        cmpSize = depth;
        // An explicit table in the description wins. Otherwise forClutId is asked for the table
        // numbered by the depth.
        clut = quicktimeImage.clut();
        if (!clut) clut = QDColorTable::forClutId(depth);
    } else if (depth == 16) {
        cmpSize = 5;
    } else if (depth == 24 || depth == 32) {
        cmpSize = 8;
    } else {
        return fail(BlittingError::unsupportedDepth(depth));
    }
    // Rows are as wide as their pixels (3 bytes a pixel at 24, 2 at 16, 4 at 32 as ARGB, packed
    // bits at 8 and below), or wider where the writer padded them: then the data's length, an
    // exact multiple of the height, tells the padded width.
    const std::int64_t width = quicktimeImage.dimensions.dh.rounded();
    const std::int64_t height = quicktimeImage.dimensions.dv.rounded();
    // For example, width 100 at depth 24 gives 300 bytes a row. With height 10 and 3040 bytes of
    // data, 3040 / 10 = 304 exceeds 300, so rows are taken as 304 bytes. A length that does not
    // divide evenly, or that gives a narrower row, leaves 300.
    std::int64_t rowBytes = width > 0 && depth > 0 ? (width * depth + 7) / 8 : 0;
    const std::int64_t length = quicktimeImage.data ? static_cast<std::int64_t>(quicktimeImage.data->size()) : 0;
    if (height > 0 && length % height == 0 && length / height > rowBytes) rowBytes = length / height;
    // The bytes are left as they are; only the status gains metadata describing their layout.
    quicktimeImage.dataStatus = {
        QuickTimePictureDataStatus::Kind::decoded,
        std::make_shared<const PixMapMetadata>(convertedImageMeta(rowBytes, cmpSize, depth, quicktimeImage.dimensions,
                                                                  std::move(clut))),
        nullptr};
    return Unit{};
}

std::string codecToContentType(const QuickTimeIdsc& qtImage) {
    static constexpr std::pair<std::string_view, std::string_view> hints[] = {
        {"tga ", "com.truevision.tga-image"}, {"mjp2", "public.jpeg-2000"},  {"WRLE", "com.microsoft.bmp"},
        {"PNTG", "com.apple.macpaint-image"}, {"gif ", "com.compuserve.gif"}, {".SGI", "com.sgi.sgi-image"},
        {"mjpa", "com.jpeg"},
    };
    std::string code = qtImage.codecType.description();
    // Codes are compared as their full four characters, so "gif " must keep its trailing space to
    // match.
    for (const auto& [codec, type] : hints) {
        if (code == codec) return std::string(type);
    }
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t first = 0, last = code.size();
    while (first < last && isSpace(code[first])) ++first;
    while (last > first && isSpace(code[last - 1])) --last;
    // An unlisted code loses its surrounding whitespace, so "png " becomes "public.png".
    return "public." + code.substr(first, last - first);
}

}  // namespace QuickDraw
