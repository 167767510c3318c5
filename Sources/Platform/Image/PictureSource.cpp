#include "Platform/Image/PictureSource.hpp"

#include "Platform/Image/DeepLoader.hpp"
#include "Platform/Image/ExtendedRangeLoader.hpp"
#include "Platform/Image/JpegThumbnailLoader.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureLoader.hpp"
#include "Platform/Image/PictureSourceState.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/RawLoader.hpp"
#include "Platform/Image/VipsLoader.hpp"
#include "Platform/Types/ContentType.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace PlatformImage {

std::string description(SourceError error) {
    switch (error) {
    case SourceError::unopenable: return "the file could not be opened";
    case SourceError::unknownType: return "the data is no picture format that can be read";
    }
    return "unknown source failure";
}

std::string description(ThumbnailError error) {
    switch (error) {
    case ThumbnailError::noPicture: return "there is no picture at that index";
    case ThumbnailError::tooLarge: return "the stored picture is too large to decode";
    case ThumbnailError::undecodable: return "the picture could not be decoded";
    }
    return "unknown thumbnail failure";
}

namespace {

// Stored pictures larger than this are refused before any pixel is decoded: a header can claim
// any size, and formats without reduced decoding would have to read every pixel of it.
constexpr int maxStoredSide = 65535;
constexpr std::int64_t maxStoredPixels = std::int64_t{1} << 31;

// The still-picture loaders, tried in order. The first that accepts a picture and makes it (or
// fails for good) answers; one that declines passes it on, and the last accepts every picture
// vips reads.
constexpr Loader loaders[] = {
    {"camera raw", RawLoader::accepts, RawLoader::thumbnail},
    {"JPEG from memory", JpegThumbnailLoader::accepts, JpegThumbnailLoader::thumbnail},
    {"extended range", ExtendedRangeLoader::accepts, ExtendedRangeLoader::thumbnail},
    {"deep samples", DeepLoader::accepts, DeepLoader::thumbnail},
    {"vips", VipsLoader::accepts, VipsLoader::thumbnail},
};

void putNumber(PropertyMap& map, const char* key, double value) {
    if (!std::isfinite(value)) return;
    if (value == std::floor(value) && std::fabs(value) < 1e15) map[key] = static_cast<std::int64_t>(value);
    else map[key] = value;
}

}  // namespace

PictureSource::PictureSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
PictureSource::PictureSource(PictureSource&&) noexcept = default;
PictureSource& PictureSource::operator=(PictureSource&&) noexcept = default;
PictureSource::~PictureSource() = default;

// Settles the type, then reads the header of the first picture.
Result<std::unique_ptr<PictureSource::State>, SourceError> PictureSource::State::prepare(
    std::unique_ptr<State> state, std::span<const std::uint8_t> head, const std::string& extension,
    const std::string& typeHint) {
    ensureStarted();
    std::optional<std::string> type = ContentType::sniff(head, extension);
    if (!type && !typeHint.empty() && ContentType::byIdentifier(typeHint)) type = typeHint;
    if (!type) {
        // A format only vips knows (its own, FITS, Matlab...): trust it, but not the catch-all
        // loader, which claims data of any kind.
        const char* loader = state->bytes.empty() ? vips_foreign_find_load(state->path.c_str())
                                                  : vips_foreign_find_load_buffer(state->bytes.data(), state->bytes.size());
        vips_error_clear();
        if (!loader || std::string_view(loader).find("magick") != std::string_view::npos)
            return fail(SourceError::unknownType);
        auto byExtension = ContentType::forExtension(extension.empty() ? "data" : extension);
        type = byExtension ? byExtension->identifier : std::string("public.image");
    }
    // QuickDraw pictures are drawn by our own renderer; a general loader would draw them its own
    // way (or not at all), so the picture layer does not take them.
    if (*type == "com.apple.pict") return fail(SourceError::unknownType);
    state->type = *type;
    auto contentType = ContentType::byIdentifier(state->type);
    state->raw = contentType && contentType->conforms("public.camera-raw-image");
    if (state->raw) return state;

    VipsImage* header = state->bytes.empty()
                            ? vips_image_new_from_file(state->path.c_str(), nullptr)
                            : vips_image_new_from_buffer(state->bytes.data(), state->bytes.size(), "", nullptr);
    vips_error_clear();
    state->header.reset(header);
    if (header && vips_image_get_typeof(header, "n-pages")) {
        int pages = 1;
        // JPEG 2000 counts its resolution levels as pages; they are one picture.
        if (!vips_image_get_int(header, "n-pages", &pages) && pages > 1 && state->type != "public.jpeg-2000")
            state->count = static_cast<std::size_t>(pages);
    }
    const char* loader = nullptr;
    if (header && !vips_image_get_string(header, "vips-loader", &loader) && loader &&
        std::string_view(loader).starts_with("heifload")) {
        int primary = 0;
        if (vips_image_get_typeof(header, "heif-primary") && !vips_image_get_int(header, "heif-primary", &primary) &&
            primary > 0 && static_cast<std::size_t>(primary) < state->count)
            state->primaryPage = primary;
        auto structure = state->bytes.empty() ? HeifBoxes::readFile(state->path) : HeifBoxes::read(state->bytes);
        if (structure && structure->topLevel.size() == state->count &&
            structure->primaryPosition() == static_cast<std::size_t>(state->primaryPage))
            state->heif = std::move(structure);
    }
    vips_error_clear();
    return state;
}

Result<PictureSource, SourceError> PictureSource::open(const std::filesystem::path& path) {
    auto file = Files::BoundedFile::open(path.string(), maxWholeRead);
    if (!file) return fail(SourceError::unopenable);
    auto read = file->readHead(ContentType::sniffLength);
    std::vector<std::uint8_t> head = read ? std::move(*read) : std::vector<std::uint8_t>{};
    auto state = std::make_unique<State>();
    state->path = path.string();
    auto prepared = State::prepare(std::move(state), head, ContentType::extensionOf(path), {});
    if (!prepared) return fail(prepared.error());
    return PictureSource(std::move(prepared).value());
}

Result<PictureSource, SourceError> PictureSource::fromBytes(std::span<const std::uint8_t> bytes,
                                                            const std::string& typeHint) {
    if (bytes.empty()) return fail(SourceError::unknownType);
    auto state = std::make_unique<State>();
    state->bytes.assign(bytes.begin(), bytes.end());
    auto head = std::span<const std::uint8_t>(state->bytes).first(std::min(bytes.size(), ContentType::sniffLength));
    std::string extension;
    if (auto hinted = ContentType::byIdentifier(typeHint)) extension = hinted->preferredExtension();
    auto prepared = State::prepare(std::move(state), head, extension, typeHint);
    if (!prepared) return fail(prepared.error());
    return PictureSource(std::move(prepared).value());
}

const std::string& PictureSource::type() const { return state_->type; }

std::size_t PictureSource::count() const { return state_->count; }

PropertyMap PictureSource::fileProperties() const {
    PropertyMap map;
    const State& state = *state_;
    if (!state.heif) return map;
    PropertyArray groups;
    for (const HeifBoxes::Group& group : state.heif->groups) {
        // A stereo pair names its left view first, its right view second.
        if (group.type != HeifBoxes::fourcc("ster") || group.entities.size() != 2) continue;
        auto left = state.heif->position(group.entities[0]), right = state.heif->position(group.entities[1]);
        if (!left || !right) continue;
        groups.push_back(PropertyMap{{"GroupType", "StereoPair"},
                                     {"StereoPairLeftImageIndex", static_cast<std::int64_t>(state.indexOfPage(*left))},
                                     {"StereoPairRightImageIndex", static_cast<std::int64_t>(state.indexOfPage(*right))}});
    }
    if (!groups.empty()) map["Groups"] = std::move(groups);
    return map;
}

std::vector<std::uint8_t> PictureSource::xmpPacket() const {
    VipsImage* header = state_->header.get();
    if (!header || !vips_image_get_typeof(header, VIPS_META_XMP_NAME)) return {};
    const void* data = nullptr;
    std::size_t length = 0;
    if (vips_image_get_blob(header, VIPS_META_XMP_NAME, &data, &length) || !data) {
        vips_error_clear();
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + length};
}

PropertyMap PictureSource::properties(std::size_t index) const {
    PropertyMap map;
    if (index >= state_->count) return map;
    State& state = *state_;
    state.ensureMetadata();
    map = state.metadata.groups;

    if (state.raw) {
        RawLoader::addProperties(state, map);
        return map;
    }

    Vips::Image header = state.headerAt(index);
    if (!header) return map;
    VipsImage* image = header.get();
    map["PixelWidth"] = static_cast<std::int64_t>(vips_image_get_width(image));
    map["PixelHeight"] = static_cast<std::int64_t>(vips_image_get_height(image));
    const int bands = vips_image_get_bands(image);
    const VipsInterpretation interpretation = vips_image_get_interpretation(image);
    const bool cmyk = interpretation == VIPS_INTERPRETATION_CMYK;
    const bool gray = !cmyk && bands <= 2;
    map["ColorModel"] = cmyk ? "CMYK" : gray ? "Gray" : interpretation == VIPS_INTERPRETATION_LAB ? "Lab" : "RGB";
    // Radiance pixels are packed in four bytes (a shared exponent last) and unpack to float RGB.
    const bool radiance = vips_image_get_coding(image) == VIPS_CODING_RAD;
    map["HasAlpha"] = !radiance && vips_image_hasalpha(image) != 0;
    const VipsBandFormat format = radiance ? VIPS_FORMAT_FLOAT : vips_image_get_format(image);
    const int depth = format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_CHAR       ? 8
                      : format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT   ? 16
                      : format == VIPS_FORMAT_DOUBLE || format == VIPS_FORMAT_DPCOMPLEX ? 64
                                                                                       : 32;
    map["Depth"] = depth;
    if (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE) map["IsFloat"] = true;
    // vips keeps resolution in pixels per millimetre and says 1 when the file gives none.
    const double xres = vips_image_get_xres(image), yres = vips_image_get_yres(image);
    if (xres > 0 && yres > 0 && !(xres == 1.0 && yres == 1.0)) {
        putNumber(map, "DPIWidth", std::round(xres * 25.4 * 1000) / 1000);
        putNumber(map, "DPIHeight", std::round(yres * 25.4 * 1000) / 1000);
    }
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME)) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (!vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &length) && data) {
            std::vector<std::uint8_t> icc(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
            if (std::string name = profileDescription(icc); !name.empty()) map["ProfileName"] = name;
        }
    }
    if (state.metadata.orientation) {
        map["Orientation"] = *state.metadata.orientation;
    } else if (vips_image_get_typeof(image, VIPS_META_ORIENTATION)) {
        int orientation = 1;
        if (!vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) && orientation > 1)
            map["Orientation"] = orientation;
    }
    return map;
}

// Picture index opened for reading in stored order, or nothing when the loader refuses it.
Vips::Image loadStored(const PictureSource::State& state, std::size_t index) {
    // Loaders of single-picture formats know no "page" option and refuse it.
    const int page = state.pageOf(index);
    VipsImage* loaded = nullptr;
    if (state.bytes.empty())
        loaded = index == 0 ? vips_image_new_from_file(state.path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
                            : vips_image_new_from_file(state.path.c_str(), "page", page, "access",
                                                       VIPS_ACCESS_SEQUENTIAL, nullptr);
    else
        loaded = index == 0 ? vips_image_new_from_buffer(state.bytes.data(), state.bytes.size(), "", "access",
                                                         VIPS_ACCESS_SEQUENTIAL, nullptr)
                            : vips_image_new_from_buffer(state.bytes.data(), state.bytes.size(), "", "page", page,
                                                         "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!loaded) vips_error_clear();
    return Vips::Image(loaded);
}

Picture uprightByFile(PictureSource::State& state, VipsImage* header, const Picture& picture,
                      const ThumbnailOptions& options) {
    if (!options.withTransform) return picture;
    std::int64_t orientation = state.ensureMetadata().orientation.value_or(0);
    if (orientation == 0 && vips_image_get_typeof(header, VIPS_META_ORIENTATION)) {
        int stored = 1;
        if (!vips_image_get_int(header, VIPS_META_ORIENTATION, &stored)) orientation = stored;
    }
    return oriented(picture, static_cast<int>(orientation));
}

Result<Picture, ThumbnailError> PictureSource::thumbnail(std::size_t index, const ThumbnailOptions& options) const {
    const std::uint64_t before = warningCount();
    state_->warned = false;
    auto result = makeThumbnail(index, options);
    if (warningCount() != before) state_->warned = true;
    return result;
}

bool PictureSource::loaderWarned() const { return state_->warned; }

Result<Picture, ThumbnailError> PictureSource::makeThumbnail(std::size_t index, const ThumbnailOptions& options) const {
    State& state = *state_;
    if (index >= state.count) return fail(ThumbnailError::noPicture);
    LoadRequest request{state, index, options};
    // Camera raws are measured by libraw alone. Every other picture's header is read first, so
    // that a size past the caps is refused before any pixel is decoded.
    Vips::Image header;
    if (!state.raw) {
        header = state.headerAt(index);
        if (!header) return fail(ThumbnailError::undecodable);
        const int width = vips_image_get_width(header.get()), height = vips_image_get_height(header.get());
        if (width > maxStoredSide || height > maxStoredSide || std::int64_t{width} * height > maxStoredPixels)
            return fail(ThumbnailError::tooLarge);
        const int storedLong = std::max(width, height);
        request.header = header.get();
        request.target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;
    }
    for (const Loader& loader : loaders)
        if (loader.accepts(request))
            if (auto outcome = loader.thumbnail(request)) return std::move(*outcome);
    return fail(ThumbnailError::undecodable);
}

Result<Picture, ThumbnailError> pictureFromBytes(std::span<const std::uint8_t> bytes, int maxPixelSize,
                                                 const std::string& typeHint) {
    auto source = PictureSource::fromBytes(bytes, typeHint);
    if (!source) return fail(ThumbnailError::noPicture);
    return source->thumbnail(0, {maxPixelSize, true});
}

}  // namespace PlatformImage
