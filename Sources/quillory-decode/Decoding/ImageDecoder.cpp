#include "Decoding/ImageDecoder.hpp"

#include "Decoding/CutShort.hpp"
#include "Decoding/HighDynamicRange.hpp"
#include "Decoding/ICCProfile.hpp"
#include "Decoding/Stereo.hpp"
#include "Decoding/VectorRender.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/SampleMath.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ThreadGroup.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace ImageDecoder {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::PictureSource;
using PlatformImage::Sample;

// Up to `count` bytes from the start of a regular file; empty when it cannot be read.
std::vector<std::uint8_t> readHead(const std::filesystem::path& path, std::size_t count) {
    auto file = Files::BoundedFile::open(path.string(), count);
    if (!file) return {};
    auto head = file->readHead(count);
    return head ? std::move(*head) : std::vector<std::uint8_t>{};
}

std::int64_t orientationOf(const PropertyMap& properties) {
    auto found = properties.find("Orientation");
    if (found == properties.end()) return 1;
    double value = 0;
    if (!found->second.number(value) || !std::isfinite(value) || std::fabs(value) > 1e9) return 1;
    return static_cast<std::int64_t>(value);
}

// The map with its profile name replaced by the profile's full description, when the name is a
// shortened form of it.
PropertyMap named(PropertyMap properties, const Picture& picture) {
    auto found = properties.find("ProfileName");
    if (found == properties.end()) return properties;
    const std::string* name = found->second.as<std::string>();
    if (!name || picture.icc().empty()) return properties;
    auto description = ICCProfile::description(picture.icc());
    if (description && *description != *name && description->compare(0, name->size(), *name) == 0)
        found->second = *description;
    return properties;
}

// Whether the decoder's picture is a failure: flat because the file ends early, or opaque with
// nothing drawn. A JPEG, PNG or JPEG 2000 whose loader met missing data is tested for a short file
// even when its picture is not flat: libjpeg fills what it lacks with gray, and its first block with
// noise; a JPEG 2000 tile that fails to decode is left as whatever memory it was given, different
// from one request to the next. An interlaced PNG read from its early passes is tested as far as
// those passes: the rest of its data would cost what the picture was spared.
std::optional<DecodeError> judged(const Picture& picture, const PictureSource& source,
                                  const std::filesystem::path& path, const std::string& identifier) {
    const auto verdict = PictureInspection::inspect(picture);
    const bool reportedShort = source.loaderWarned() && (identifier == "public.jpeg" || identifier == "public.png" ||
                                                         identifier == "public.jpeg-2000");
    // A picture read from the first part of a file's data is judged by that part alone.
    if ((verdict.flat || reportedShort) && CutShort::endsEarly(path, identifier, source.imageDataRead()))
        return DecodeError::cutShort;
    if (!picture.hasAlpha() && !verdict.drewAnything) return DecodeError::drewNothing;
    return std::nullopt;
}

bool isRaw(const std::string& identifier) {
    auto type = ContentType::byIdentifier(identifier);
    return type && type->conforms("public.camera-raw-image");
}

}  // namespace

std::optional<std::int64_t> override(std::optional<std::int64_t> requested, const PropertyMap& properties) {
    if (!requested || *requested < 1 || *requested > 8) return std::nullopt;
    if (*requested == orientationOf(properties)) return std::nullopt;
    return requested;
}

PropertyMap eyeProperties(const PictureSource& source, std::size_t index) {
    PropertyMap properties = source.properties(0);
    if (index == 0) return properties;
    PropertyMap eye = source.properties(index);
    for (const char* key : pictureKeys) {
        if (auto found = eye.find(key); found != eye.end()) properties[key] = found->second;
        else if (std::strcmp(key, "Orientation") == 0) properties.erase(key);
    }
    return properties;
}

// libheif and libjxl refuse a cut file outright where the other loaders draw what they have, and
// openjpeg refuses some cut files and draws others, depending on where its tiles end; so a
// loader's failure is also tested against the file's own structure: a file that ends early is
// cut short, not merely unreadable.
DecodeError loadFailure(const std::filesystem::path& path, const std::string& identifier, DecodeError otherwise) {
    const bool refusesCutFiles = identifier == "public.heic" || identifier == "public.heif" ||
                                 identifier == "public.avif" || identifier == "public.jpeg-xl" ||
                                 identifier == "public.jpeg-2000";
    return refusesCutFiles && CutShort::endsEarly(path, identifier) ? DecodeError::cutShort : otherwise;
}

// The type a file's first bytes tell, for a file the picture layer could not open.
std::optional<std::string> sniffedType(const std::filesystem::path& path) {
    auto head = readHead(path, ContentType::sniffLength);
    if (head.empty()) return std::nullopt;
    return ContentType::sniff(head, ContentType::extensionOf(path));
}

namespace {

struct DrawnDocument {
    Decoded decoded;
    PlatformImage::DocumentFacts facts;
};

// A document measured and drawn by its renderer in one job, then judged and turned as decode
// turns any picture (a document has no orientation of its own: only a requested one turns it). An
// enlarged page is shown as it is drawn.
Result<DrawnDocument, DecodeError> decodeDocument(const PictureSource& source, const std::filesystem::path& path,
                                                  std::int64_t maxPixel, std::optional<std::int64_t> orientation,
                                                  Options options, PlatformImage::DocumentFit fit) {
    const std::string& identifier = source.type();
    const int bound = static_cast<int>(std::clamp<std::int64_t>(maxPixel, 1, PlatformImage::maxSide));
    auto drawing = source.drawDocument(0, bound, fit);
    if (!drawing || !drawing->picture) return fail(loadFailure(path, identifier, DecodeError::noImage));
    PropertyMap properties = PlatformImage::documentProperties(drawing->facts);
    Picture picture = std::move(*drawing->picture);
    if (auto failure = judged(picture, source, path, identifier)) return fail(*failure);
    if (!drawing->enlarged) {
        picture = HighDynamicRange::toneMapped(picture);
        if (auto turn = override(orientation, properties))
            picture = options.depth == Depth::keep ? PlatformImage::turnedKeepingDepth(picture, *turn)
                                                   : PlatformImage::upright(picture, *turn);
    }
    properties = named(std::move(properties), picture);
    return DrawnDocument{Decoded{std::move(picture), std::move(properties), ContentType::shortFormat(identifier, path)},
                         drawing->facts};
}

// What the source is asked whether a picture must be measured by (a caller that measures it whole
// elsewhere), before its facts are read: a requested orientation is counted as turning the picture
// even where it is the file's own (the loader would then turn it).
PlatformImage::ThumbnailOptions measureOptions(std::int64_t maxPixel, std::optional<std::int64_t> orientation,
                                               const Options& options) {
    const bool overridden = orientation && *orientation >= 1 && *orientation <= 8;
    std::optional<PlatformImage::Turn> turn;
    if (overridden)
        turn = PlatformImage::Turn{*orientation, options.depth == Depth::keep ? PlatformImage::TurnDepth::kept
                                                                              : PlatformImage::TurnDepth::eightBits};
    return {.maxPixelSize = static_cast<int>(std::clamp<std::int64_t>(maxPixel, 1, PlatformImage::maxSide)),
            .withTransform = !overridden,
            .eightBitSRGB = options.eightBitSRGB && options.depth != Depth::keep && !(options.eightBitSRGBWhereSame && overridden),
            .alphaKeepsDepth = options.eightBitSRGBWhereSame,
            .cmykEightBitSRGB = options.cmykEightBitSRGB && !overridden,
            .kept = options.kept,
            .keptAtLeast = options.keptAtLeast,
            .callerMeasures = options.callerMeasures,
            .turnedAfter = turn,
            .heldBeside = options.heldBeside};
}

// The eye of a stereo picture a decode shows, where it shows one.
std::optional<Stereo::Eye> shownEye(const PictureSource& source, const std::filesystem::path& path,
                                    const std::string& identifier, const std::optional<FramePacking>& packing,
                                    const Options& options) {
    if (options.frame != Frame::shownEye) return std::nullopt;
    return packing ? Stereo::framePacked(*packing) : Stereo::read(source, path, identifier);
}

}  // namespace

bool measuredWhole(const std::filesystem::path& path, std::int64_t maxPixel, std::optional<std::int64_t> orientation,
                   const std::optional<FramePacking>& packing, const Options& options) {
    if (!options.callerMeasures) return false;
    auto opened = PictureSource::open(path);
    if (!opened) return false;
    const PictureSource& source = opened.value();
    if (source.isDocument() && !(options.frame == Frame::shownEye && packing)) return false;
    const std::string identifier = source.type().empty() ? std::string("unknown") : source.type();
    return !shownEye(source, path, identifier, packing, options) &&
           source.mustBeMeasured(0, measureOptions(maxPixel, orientation, options));
}

Result<Decoded, DecodeError> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                    std::optional<std::int64_t> orientation, const std::optional<FramePacking>& packing,
                                    Options options) {
    auto opened = PictureSource::open(path);
    if (!opened) {
        const auto sniffed = sniffedType(path);
        return fail(sniffed ? loadFailure(path, *sniffed, DecodeError::unreadable) : DecodeError::unreadable);
    }
    const PictureSource& source = opened.value();
    const std::string identifier = source.type().empty() ? std::string("unknown") : source.type();
    std::string format = ContentType::shortFormat(identifier, path);

    // A document shows no eye of its own (it holds one picture a page, and no stereo groups).
    if (source.isDocument() && !(options.frame == Frame::shownEye && packing)) {
        auto drawn = decodeDocument(source, path, maxPixel, orientation, options, PlatformImage::DocumentFit::down);
        if (!drawn) return fail(drawn.error());
        return std::move(drawn->decoded);
    }

    // A packing the host gives decides alone: when it names no layout we know, the whole frame
    // is shown rather than whatever the file itself says.
    const std::optional<Stereo::Eye> eye = shownEye(source, path, identifier, packing, options);
    const bool eyeCrop = eye && !eye->isUnit();
    std::size_t index = eye ? eye->index : 0;
    const bool overridden = orientation && *orientation >= 1 && *orientation <= 8;
    // The turn a requested orientation makes once the picture is decoded, as the forecast counts it
    // (a copy beside the picture, or an 8-bit redraw and its copy).
    const PlatformImage::TurnDepth turnDepth =
        options.depth == Depth::keep ? PlatformImage::TurnDepth::kept : PlatformImage::TurnDepth::eightBits;
    const auto turnOf = [turnDepth](std::optional<std::int64_t> turned) -> std::optional<PlatformImage::Turn> {
        if (!turned) return std::nullopt;
        return PlatformImage::Turn{*turned, turnDepth};
    };
    // A picture its caller measures whole elsewhere is read no further here (for a PNG, its facts
    // are a walk over every chunk).
    if (!eye && source.mustBeMeasured(0, measureOptions(maxPixel, orientation, options)))
        return fail(DecodeError::measuredWhole);
    // Without an eye to find or an orientation to weigh against the file's, the facts are not
    // needed before the pixels: they are read (for a PNG, a walk over every chunk) while the
    // loader decodes. Camera raws and documents are read by one library at a time.
    std::optional<PropertyMap> factsAlongside;
    ThreadGroup alongside;  // joined before the source or the facts it reads and writes go
    const bool readingFacts = !eye && !overridden && !isRaw(identifier) && !PlatformImage::isDocument(identifier) &&
                              alongside.start([&source, &factsAlongside] { factsAlongside = eyeProperties(source, 0); });
    PropertyMap properties = readingFacts ? PropertyMap{} : eyeProperties(source, index);

    // The loader sees only the first picture of a multi-picture file; a later eye is read from
    // its own JPEG stream.
    const PictureSource* pixels = &source;
    std::optional<PictureSource> eyeSource;
    if (eye && index >= source.count()) {
        auto stream = Stereo::eyeStream(path, *eye);
        if (!stream) return fail(DecodeError::noImage);
        auto opened = PictureSource::fromBytes(*stream, "public.jpeg");
        if (!opened) return fail(DecodeError::noImage);
        eyeSource.emplace(std::move(opened).value());
        pixels = &*eyeSource;
        properties = source.properties(0);
        const PropertyMap own = eyeSource->properties(0);
        for (const char* key : pictureKeys) {
            if (auto found = own.find(key); found != own.end()) properties[key] = found->second;
            else if (std::strcmp(key, "Orientation") == 0) properties.erase(key);
        }
        index = 0;
    }
    const std::optional<std::int64_t> requested = override(orientation, properties);

    // An eye is decoded from a larger picture of the whole image, so that once cut out and
    // stretched it still fills about maxPixel.
    std::int64_t edge = maxPixel;
    if (eyeCrop) {
        double width = 0, height = 0;
        auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
        if (w != properties.end() && h != properties.end() && w->second.number(width) && h->second.number(height) &&
            width > 0 && height > 0 && width <= PlatformImage::maxSide && height <= PlatformImage::maxSide) {
            const Stereo::Size shown = eye->size(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height));
            const double scale = std::min(static_cast<double>(maxPixel) / std::max(shown.width, shown.height), 1.0);
            edge = std::max<std::int64_t>(16, static_cast<std::int64_t>(std::ceil(scale * std::max(width, height))));
        }
    }

    // The loader turns the picture by the file's orientation while it shrinks it; an override,
    // or any turn of an eye (whose window is measured on the stored image), is applied afterwards.
    const int bound = static_cast<int>(std::clamp<std::int64_t>(edge, 1, PlatformImage::maxSide));
    const bool turnedAfter = requested || eyeCrop;
    const bool eightBitSRGB = options.eightBitSRGB && options.depth != Depth::keep && !(options.eightBitSRGBWhereSame && turnedAfter);
    auto thumbnail = pixels->thumbnail(index, {.maxPixelSize = bound, .withTransform = !turnedAfter,
                                                .eightBitSRGB = eightBitSRGB,
                                                .alphaKeepsDepth = options.eightBitSRGBWhereSame,
                                                .cmykEightBitSRGB = options.cmykEightBitSRGB && !turnedAfter,
                                                .kept = options.kept,
                                                .keptAtLeast = options.keptAtLeast,
                                                .callerMeasures = options.callerMeasures,
                                                .turnedAfter = turnOf(requested),
                                                .heldBeside = options.heldBeside});
    if (readingFacts) {
        alongside.join();
        // Facts whose thread did not get to its end (memory running out) are read again here.
        properties = factsAlongside ? std::move(*factsAlongside) : eyeProperties(source, 0);
    }
    if (!thumbnail) {
        switch (thumbnail.error()) {
        case PlatformImage::ThumbnailError::tooLarge: return fail(DecodeError::tooLarge);
        case PlatformImage::ThumbnailError::stopped: return fail(DecodeError::decoderStopped);
        case PlatformImage::ThumbnailError::measured: return fail(DecodeError::measuredWhole);
        default: return fail(loadFailure(path, identifier, DecodeError::noImage));
        }
    }
    Picture picture = std::move(thumbnail).value();

    if (auto failure = judged(picture, *pixels, path, identifier)) return fail(*failure);
    picture = HighDynamicRange::toneMapped(picture);

    std::optional<std::int64_t> turn = requested;
    if (eyeCrop) {
        auto cut = eye->crop(picture);
        if (!cut) return fail(cut.error());
        picture = std::move(cut).value();
        if (!turn) turn = orientationOf(properties);
        if (*turn < 2 || *turn > 8) turn.reset();
    }
    if (turn) {
        // The forecast counts the picture and its turned copy alone: a caller that keeps the
        // picture has its decoder's pipeline (for some formats the whole picture as their library
        // decoded it) let go of first.
        const PlatformImage::KeptBytes& kept = options.kept;
        if (kept.perPixel > 0 || kept.perAlphaPixel > 0 || kept.perDeepPixel > 0) PlatformImage::releaseDeferred();
        if (options.depth == Depth::keep) {
            picture = PlatformImage::turnedKeepingDepth(picture, *turn);
        } else {
            picture = PlatformImage::upright(picture, *turn);
        }
    }
    std::vector<std::uint8_t> xmp = source.xmpPacket();
    PropertyMap firstProperties;
    if (!xmp.empty()) firstProperties = index == 0 && !eye ? properties : source.properties(0);
    if (eye) properties = eye->annotate(std::move(properties));
    properties = named(std::move(properties), picture);
    return Decoded{std::move(picture), std::move(properties), std::move(format), std::move(xmp),
                   std::move(firstProperties)};
}

std::optional<Picture> decodeRegion(const std::filesystem::path& path, int x, int y, int width, int height) {
    auto opened = PictureSource::open(path);
    if (!opened) return std::nullopt;
    const PictureSource& source = opened.value();
    // A document's renderer draws the rectangle alone at the natural size, as decode() draws the
    // whole of it there (a document is neither turned nor judged cut short).
    if (source.isDocument()) {
        if (width < 1 || height < 1 || x < 0 || y < 0) return std::nullopt;
        auto drawing = source.drawDocumentPart(0, {x, y, width, height});
        if (!drawing || !drawing->picture || drawing->picture->width() != width || drawing->picture->height() != height)
            return std::nullopt;
        return HighDynamicRange::toneMapped(*drawing->picture);
    }
    if (source.type().empty() || isRaw(source.type())) return std::nullopt;
    if (Stereo::read(source, path, source.type())) return std::nullopt;
    // A file cut short is judged by its whole picture, whose rows past the cut a rectangle above it
    // would never reach.
    if (CutShort::endsEarly(path, source.type())) return std::nullopt;
    // Whether the file was cut is told by the file, above: a flat rectangle of a whole file is what
    // the whole decode gives there too.
    auto picture = source.uprightRegion(x, y, width, height);
    if (!picture) return std::nullopt;
    return HighDynamicRange::toneMapped(*picture);
}

std::optional<RegionCost> regionCost(const std::filesystem::path& path, int x, int y, int width, int height) {
    auto opened = PictureSource::open(path);
    if (!opened || opened->type().empty() || width < 1 || height < 1 || x < 0 || y < 0) return std::nullopt;
    const PictureSource& source = opened.value();
    const auto stored = source.storedSize(0);
    const auto forecast = source.readForecast();
    if (!stored || !forecast) return std::nullopt;
    const std::uint64_t part = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t whole = static_cast<std::uint64_t>(stored->first) * static_cast<std::uint64_t>(stored->second);
    const std::uint64_t pixel = forecast->pixelBytes;
    // Beside the rows a loader gives, the strips of the whole picture's width its pipeline holds.
    const std::uint64_t strips = static_cast<std::uint64_t>(std::max(stored->first, stored->second)) * pixel * 256;
    RegionCost cost;
    cost.pixelBytes = pixel;
    // Read whole: the picture, its turned copy (or, for float samples, the working copy of four
    // floats a pixel they are tone-mapped in and the 8-bit picture made of it), and the rectangle cut
    // from it where it is not the whole.
    cost.whole = forecast->loaderBytes + whole * pixel + (forecast->turned ? whole * pixel : 0) +
                 (forecast->floating ? whole * 20 : 0) + (part < whole ? part * pixel : 0) + strips;
    cost.region = cost.whole;
    const bool regions = forecast->regions && !Stereo::read(source, path, source.type()) &&
                         !CutShort::endsEarly(path, source.type());
    if (regions) cost.region = forecast->loaderBytes + part * pixel * (forecast->turned ? 2 : 1) + strips;
    return cost;
}

namespace {
// A file that is no page document, or whose page is too small to be drawn as one: not an error.
std::optional<DecodedDocument> noPage() { return std::nullopt; }
}  // namespace

Result<std::optional<DecodedDocument>, DecodeError> decodeVectorPage(const std::filesystem::path& path,
                                                                     std::int64_t maxPixel,
                                                                     std::optional<std::int64_t> orientation,
                                                                     const std::optional<FramePacking>& packing) {
    auto opened = PictureSource::open(path);
    if (!opened || opened->type().empty()) return noPage();
    const PictureSource& source = opened.value();
    const std::string identifier = source.type();
    if (!VectorRender::isPage(identifier)) return noPage();
    // Measured and drawn in one job: the page at maxPixel when it is smaller, else as decode draws it.
    if (source.isDocument() && !packing) {
        auto drawn = decodeDocument(source, path, maxPixel, orientation, {}, PlatformImage::DocumentFit::enlargedPages);
        if (!drawn) return fail(drawn.error());
        const auto& facts = drawn->facts;
        if (!(facts.pointWidth >= 1) || !(facts.pointHeight >= 1)) return noPage();
        const Size natural{static_cast<std::int64_t>(std::floor(facts.pointWidth)),
                           static_cast<std::int64_t>(std::floor(facts.pointHeight))};
        return std::make_optional(DecodedDocument{std::move(drawn->decoded), natural});
    }
    // With a frame packing the page is measured first (by the renderer when there is one), and
    // drawn as decode draws any picture unless it is enlarged.
    std::optional<VectorRender::Size> size;
    if (source.isDocument()) {
        auto measured = source.drawDocument(0, 0, PlatformImage::DocumentFit::measure);
        if (measured && measured->facts.pointWidth >= 1 && measured->facts.pointHeight >= 1)
            size = VectorRender::Size{static_cast<std::int64_t>(std::floor(measured->facts.pointWidth)),
                                      static_cast<std::int64_t>(std::floor(measured->facts.pointHeight))};
    } else {
        // Measured and drawn from the file the source opened and checked, not from its name again.
        size = VectorRender::pageSize(source.descriptor());
    }
    if (!size) return noPage();
    const Size natural{size->width, size->height};
    if (std::max(size->width, size->height) < maxPixel) {
        if (auto rendered = VectorRender::page(source.descriptor(), maxPixel)) {
            if (auto failure = judged(*rendered, source, path, identifier)) return fail(*failure);
            PropertyMap properties = named(source.properties(0), *rendered);
            return std::make_optional(DecodedDocument{
                Decoded{std::move(*rendered), std::move(properties), ContentType::shortFormat(identifier, path)}, natural});
        }
    }
    auto decoded = decode(path, maxPixel, orientation, packing);
    if (!decoded) return fail(decoded.error());
    return std::make_optional(DecodedDocument{std::move(decoded).value(), natural});
}

std::optional<Size> displaySize(const std::filesystem::path& path, std::optional<std::int64_t> orientation,
                                const std::optional<FramePacking>& packing) {
    auto opened = PictureSource::open(path);
    if (!opened) return std::nullopt;
    const PictureSource& source = opened.value();
    const std::string identifier = source.type().empty() ? std::string("unknown") : source.type();
    // Unlike decoding, a packing that names no layout we know leaves the file's own structure.
    std::optional<Stereo::Eye> eye = packing ? Stereo::framePacked(*packing) : std::nullopt;
    if (!eye) eye = Stereo::read(source, path, identifier);
    PropertyMap properties = eyeProperties(source, eye && eye->index < source.count() ? eye->index : 0);
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (w == properties.end() || h == properties.end() || !w->second.number(width) || !h->second.number(height) ||
        !(width > 0) || !(height > 0) || width > 1e12 || height > 1e12)
        return std::nullopt;
    Size size{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), source.isDocument()};
    if (eye) {
        const Stereo::Size shown = eye->size(size.width, size.height);
        size = {shown.width, shown.height, size.document};
    }
    const std::int64_t shown = orientation && *orientation >= 1 && *orientation <= 8 ? *orientation : orientationOf(properties);
    if (shown >= 5 && shown <= 8) std::swap(size.width, size.height);
    return size;
}

}  // namespace ImageDecoder
