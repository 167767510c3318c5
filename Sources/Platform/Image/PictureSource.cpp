#include "Platform/Image/PictureSource.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include "Platform/Image/ExifProperties.hpp"
#include "Platform/Image/ExtendedRange.hpp"
#include "Platform/Image/HeifBoxes.hpp"
#include "Platform/Image/JpegThumbnail.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/VipsPicture.hpp"
#include "Platform/Types/ContentType.hpp"

#include <libraw/libraw.h>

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
// Files up to this size are read into memory whole (with pread, never mapped: a file cut while
// mapped would end the process) for their metadata and, for JPEGs, their pixels. Larger files
// are streamed by the loaders and give no metadata.
constexpr std::uint64_t maxWholeRead = 512u << 20;

struct RawCloser {
    void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using Raw = std::unique_ptr<libraw_data_t, RawCloser>;

// A libraw handle that never prints: its default data-error and memory handlers write to stderr.
// Opens the bytes when there are any (the file read whole), else the file itself.
Raw openRaw(const std::string& path, std::span<const std::uint8_t> bytes) {
    Raw raw(libraw_init(LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!raw) return nullptr;
    libraw_set_dataerror_handler(raw.get(), [](void*, const char*, int) {}, nullptr);
    libraw_set_memerror_handler(raw.get(), [](void*, const char*, const char*) {}, nullptr);
    int status = bytes.empty() ? libraw_open_file(raw.get(), path.c_str())
                               : libraw_open_buffer(raw.get(), const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (status != LIBRAW_SUCCESS) return nullptr;
    return raw;
}

// libraw's flip code as an orientation of 1 to 8.
int orientationOfFlip(int flip) {
    switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
    }
}

// A file read whole, or nothing when it is larger than maxWholeRead or unreadable. A file that
// shrank while it was read decodes as far as it goes.
std::vector<std::uint8_t> readWhole(const std::string& path) {
    auto bytes = Files::readWholeFile(path, maxWholeRead);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

void putNumber(PropertyMap& map, const char* key, double value) {
    if (!std::isfinite(value)) return;
    if (value == std::floor(value) && std::fabs(value) < 1e15) map[key] = static_cast<std::int64_t>(value);
    else map[key] = value;
}

}  // namespace

struct PictureSource::State {
    std::string path;                  // empty for bytes
    std::vector<std::uint8_t> bytes;   // empty for a file
    std::string type;
    bool raw = false;
    std::size_t count = 1;
    Vips::Image header;                // the first picture's header, when vips reads the format
    ExifProperties::Found metadata;
    bool metadataRead = false;
    bool warned = false;  // during the last thumbnail
    std::vector<std::uint8_t> fileContents;
    bool contentsRead = false;
    // HEIF and AVIF files: the loader's page of the primary image, which is picture 0 (the loader
    // opens it when no page is named); the other pictures follow in the loader's page order.
    int primaryPage = 0;
    // Their box structure, when its top-level images and primary agree with the loader's.
    std::optional<HeifBoxes::Structure> heif;

    // The loader's page of picture index (index 0 is opened without a page).
    int pageOf(std::size_t index) const {
        if (index == 0) return primaryPage;
        const int page = static_cast<int>(index);
        return page <= primaryPage ? page - 1 : page;
    }
    // The picture index of a loader page.
    std::size_t indexOfPage(std::size_t page) const {
        const auto primary = static_cast<std::size_t>(primaryPage);
        return page == primary ? 0 : page < primary ? page + 1 : page;
    }

    // The nclx colour of picture index when it uses a high-dynamic-range curve (PQ or HLG).
    std::optional<HeifBoxes::Colour> extendedColour(std::size_t index) const {
        if (!heif || index >= count) return std::nullopt;
        const auto page = static_cast<std::size_t>(pageOf(index));
        if (page >= heif->topLevel.size()) return std::nullopt;
        auto colour = heif->colour(heif->topLevel[page]);
        if (!colour || !ExtendedRange::curveOf(colour->transfer)) return std::nullopt;
        return colour;
    }

    // The header of picture index: the cached one for 0, a fresh one for the others.
    Vips::Image headerAt(std::size_t index) const {
        VipsImage* image = nullptr;
        if (index == 0) {
            if (header) g_object_ref(header.get());
            return Vips::Image(header.get());
        }
        const int page = pageOf(index);
        if (bytes.empty()) image = vips_image_new_from_file(path.c_str(), "page", page, nullptr);
        else image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "page", page, nullptr);
        return Vips::Image(image);
    }

    // The whole file (or the bytes given), read once; empty when it is too large or unreadable.
    std::span<const std::uint8_t> contents() {
        if (!bytes.empty()) return bytes;
        if (!contentsRead) {
            contentsRead = true;
            fileContents = readWhole(path);
        }
        return fileContents;
    }

    // Reads the file's metadata groups once.
    const ExifProperties::Found& ensureMetadata() {
        if (metadataRead) return metadata;
        metadataRead = true;
        metadata = ExifProperties::fromBytes(contents());
        // Containers exiv2 does not open (HEIF, AVIF, JPEG XL) hand their EXIF block to vips.
        if (metadata.groups.empty() && header && vips_image_get_typeof(header.get(), VIPS_META_EXIF_NAME)) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (!vips_image_get_blob(header.get(), VIPS_META_EXIF_NAME, &data, &length) && data)
                metadata = ExifProperties::fromExifBlock({static_cast<const std::uint8_t*>(data), length});
        }
        return metadata;
    }

    static Vips::Image load(const State& state, std::size_t index);
    static std::optional<Picture> deepThumbnail(const State& state, std::size_t index, int target);
    static std::optional<Picture> extendedRangeThumbnail(const State& state, std::size_t index, int target,
                                                         const HeifBoxes::Colour& colour);

    static Result<std::unique_ptr<State>, SourceError> prepare(std::unique_ptr<State> state,
                                                               std::span<const std::uint8_t> head,
                                                               const std::string& extension,
                                                               const std::string& typeHint);
};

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

PropertyMap PictureSource::properties(std::size_t index) const {
    PropertyMap map;
    if (index >= state_->count) return map;
    State& state = *state_;
    state.ensureMetadata();
    map = state.metadata.groups;

    if (state.raw) {
        Raw raw = openRaw(state.path, state.contents());
        if (!raw) return map;
        map["PixelWidth"] = static_cast<std::int64_t>(raw->sizes.width);
        map["PixelHeight"] = static_cast<std::int64_t>(raw->sizes.height);
        map["ColorModel"] = "RGB";
        map["Depth"] = 16;
        map["HasAlpha"] = false;
        map["Orientation"] = static_cast<std::int64_t>(
            state.metadata.orientation.value_or(orientationOfFlip(raw->sizes.flip)));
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

namespace {

// The whole picture of a camera raw: the embedded preview when it is large enough, else a
// half-size development.
Result<Picture, ThumbnailError> rawThumbnail(const std::string& path, std::span<const std::uint8_t> bytes,
                                             std::optional<std::int64_t> storedOrientation,
                                             const ThumbnailOptions& options) {
    Raw raw = openRaw(path, bytes);
    if (!raw) return fail(ThumbnailError::undecodable);
    const int storedLong = std::max(raw->sizes.width, raw->sizes.height);
    const int target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;
    const int orientation = static_cast<int>(storedOrientation.value_or(orientationOfFlip(raw->sizes.flip)));

    if (libraw_unpack_thumb(raw.get()) == LIBRAW_SUCCESS && raw->thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG &&
        raw->thumbnail.thumb && raw->thumbnail.tlength > 0 &&
        std::max<int>(raw->thumbnail.twidth, raw->thumbnail.theight) >= target) {
        VipsImage* out = nullptr;
        if (!vips_thumbnail_buffer(raw->thumbnail.thumb, raw->thumbnail.tlength, &out, target, "height", target, "size",
                                   VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr)) {
            Vips::Image holder(out);
            auto picture = Vips::toPicture(out);
            vips_error_clear();
            if (picture) return options.withTransform ? oriented(picture.value(), orientation) : picture.value();
        }
        vips_error_clear();
    }

    raw->params.half_size = 1;
    raw->params.use_camera_wb = 1;
    raw->params.output_bps = 8;
    raw->params.user_flip = 0;  // turned below, so that both roads turn alike
    if (libraw_unpack(raw.get()) != LIBRAW_SUCCESS || libraw_dcraw_process(raw.get()) != LIBRAW_SUCCESS)
        return fail(ThumbnailError::undecodable);
    int status = 0;
    libraw_processed_image_t* developed = libraw_dcraw_make_mem_image(raw.get(), &status);
    if (!developed) return fail(ThumbnailError::undecodable);
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> holder(developed, libraw_dcraw_clear_mem);
    if (developed->type != LIBRAW_IMAGE_BITMAP || developed->bits != 8 || (developed->colors != 3 && developed->colors != 1))
        return fail(ThumbnailError::undecodable);
    PixelFormat format{developed->colors == 3 ? ColorModel::rgb : ColorModel::gray, Sample::uint8, Alpha::none};
    const std::size_t rowBytes = static_cast<std::size_t>(developed->width) * developed->colors;
    std::vector<std::uint8_t> pixels(developed->data, developed->data + developed->data_size);
    auto picture = Picture::make(developed->width, developed->height, format, rowBytes, std::move(pixels));
    if (!picture) return fail(ThumbnailError::undecodable);
    Picture result = picture.value();
    const int longer = std::max(result.width(), result.height());
    if (longer > target) {
        const FittedSize size = fitLongSide(result.width(), result.height(), target);
        result = resized(result, static_cast<int>(size.width), static_cast<int>(size.height));
    }
    return options.withTransform ? oriented(result, orientation) : result;
}

}  // namespace

// Picture index opened for reading in stored order, or nothing when the loader refuses it.
Vips::Image PictureSource::State::load(const State& state, std::size_t index) {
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

// Picture index loaded in stored order and resampled to the target, keeping its sample format.
std::optional<Picture> PictureSource::State::deepThumbnail(const State& state, std::size_t index, int target) {
    Vips::Image image = load(state, index);
    if (!image) return std::nullopt;
    VipsImage* loaded = image.get();
    if (vips_image_get_coding(loaded) == VIPS_CODING_RAD) {
        VipsImage* unpacked = nullptr;
        if (vips_rad2float(loaded, &unpacked, nullptr)) {
            vips_error_clear();
            return std::nullopt;
        }
        image.reset(unpacked);
        loaded = unpacked;
    }
    const int width = vips_image_get_width(loaded), height = vips_image_get_height(loaded);
    const int longer = std::max(width, height);
    VipsImage* working = loaded;
    Vips::Image premultiplied, scaled, restored;
    const bool alpha = vips_image_hasalpha(loaded);
    if (longer > target) {
        VipsImage* out = nullptr;
        // Alpha is premultiplied for the resampling, so transparent pixels lend no colour.
        if (alpha) {
            if (vips_premultiply(working, &out, nullptr)) return std::nullopt;
            premultiplied.reset(out);
            working = out;
        }
        if (vips_resize(working, &out, static_cast<double>(target) / longer, nullptr)) return std::nullopt;
        scaled.reset(out);
        working = out;
        if (alpha) {
            if (vips_unpremultiply(working, &out, nullptr)) return std::nullopt;
            restored.reset(out);
            working = out;
            if (vips_cast(working, &out, vips_image_get_format(loaded), nullptr)) return std::nullopt;
            scaled.reset(out);
            working = out;
        }
    }
    auto picture = Vips::toPicture(working);
    vips_error_clear();
    if (!picture) return std::nullopt;
    return picture.value();
}

// Picture index of a file whose colour uses the PQ or HLG curve, as the platform delivers such
// pictures: extended-range linear light in BT.709 primaries with standard-range reference white
// (203 cd/m²) at 1, resampled in linear light to the target. The loader hands over the curve's
// code values (libheif converts only from YCbCr to RGB); each stored value is mapped through the
// curve's table, HLG then takes the BT.2100 system gamma for a 1000 cd/m² display, and the
// primaries are converted. Every step is a vips operation, run in strips as the rows are read.
std::optional<Picture> PictureSource::State::extendedRangeThumbnail(const State& state, std::size_t index, int target,
                                                                     const HeifBoxes::Colour& colour) {
    const auto curve = ExtendedRange::curveOf(colour.transfer);
    if (!curve) return std::nullopt;
    Vips::Image image = load(state, index);
    if (!image) return std::nullopt;
    VipsImage* loaded = image.get();
    const VipsBandFormat format = vips_image_get_format(loaded);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) return std::nullopt;
    const bool sixteenBit = format == VIPS_FORMAT_USHORT;
    int bits = sixteenBit ? 16 : 8;
    if (sixteenBit && vips_image_get_typeof(loaded, "heif-bitdepth")) vips_image_get_int(loaded, "heif-bitdepth", &bits);
    const int bands = vips_image_get_bands(loaded);
    const bool alpha = vips_image_hasalpha(loaded) != 0;
    const int colourBands = bands >= 3 ? 3 : 1;
    if (bands < colourBands + (alpha ? 1 : 0)) return std::nullopt;

    std::vector<Vips::Image> keep;  // every intermediate image, released together
    // Holds a made image; nothing when it could not be made.
    auto hold = [&](VipsImage* image) -> VipsImage* {
        if (image) keep.emplace_back(image);
        return image;
    };
    // Runs one operation, which writes its output image through the pointer given.
    auto step = [&](auto&& operation) -> VipsImage* {
        VipsImage* out = nullptr;
        if (operation(&out) || !out) {
            if (out) g_object_unref(out);
            vips_error_clear();
            return nullptr;
        }
        return hold(out);
    };

    const std::vector<float> values = ExtendedRange::table(*curve, sixteenBit, bits);
    VipsImage* table = hold(vips_image_new_from_memory_copy(values.data(), values.size() * sizeof(float),
                                                               static_cast<int>(values.size()), 1, 1, VIPS_FORMAT_FLOAT));
    if (!table) return std::nullopt;
    VipsImage* colourImage = step([&](VipsImage** out) { return vips_extract_band(loaded, out, 0, "n", colourBands, nullptr); });
    if (!colourImage) return std::nullopt;
    if (colourBands == 1) {
        VipsImage* copies[3] = {colourImage, colourImage, colourImage};
        colourImage = step([&](VipsImage** out) { return vips_bandjoin(copies, out, 3, nullptr); });
        if (!colourImage) return std::nullopt;
    }
    VipsImage* light = step([&](VipsImage** out) { return vips_maplut(colourImage, out, table, nullptr); });
    if (!light) return std::nullopt;

    const std::uint16_t primaries = colour.primaries;
    if (*curve == ExtendedRange::Curve::hlg) {
        // Display light: peak x Ys^(gamma - 1) x E, with Ys the scene luminance.
        const auto weights = ExtendedRange::luminanceWeights(primaries);
        VipsImage* row = hold(vips_image_new_matrixv(3, 1, weights[0], weights[1], weights[2]));
        if (!row) return std::nullopt;
        VipsImage* luminance = step([&](VipsImage** out) { return vips_recomb(light, out, row, nullptr); });
        if (!luminance) return std::nullopt;
        VipsImage* gain = step([&](VipsImage** out) { return vips_pow_const1(luminance, out, ExtendedRange::hlgGamma - 1, nullptr); });
        if (!gain) return std::nullopt;
        VipsImage* display = step([&](VipsImage** out) { return vips_multiply(light, gain, out, nullptr); });
        if (!display) return std::nullopt;
        light = step([&](VipsImage** out) { return vips_linear1(display, out, ExtendedRange::hlgPeak / ExtendedRange::referenceWhite, 0, nullptr); });
        if (!light) return std::nullopt;
    }
    if (primaries != 1) {
        const ExtendedRange::Matrix m = ExtendedRange::toBT709(primaries);
        VipsImage* matrix = hold(vips_image_new_matrix_from_array(3, 3, m.data(), 9));
        if (!matrix) return std::nullopt;
        light = step([&](VipsImage** out) { return vips_recomb(light, out, matrix, nullptr); });
        if (!light) return std::nullopt;
    }
    VipsImage* working = light;
    if (alpha) {
        VipsImage* band = step([&](VipsImage** out) { return vips_extract_band(loaded, out, bands - 1, nullptr); });
        if (!band) return std::nullopt;
        VipsImage* unit = step([&](VipsImage** out) { return vips_linear1(band, out, 1.0 / (sixteenBit ? 65535 : 255), 0, nullptr); });
        if (!unit) return std::nullopt;
        working = step([&](VipsImage** out) { return vips_bandjoin2(light, unit, out, nullptr); });
        if (!working) return std::nullopt;
    }
    const int longer = std::max(vips_image_get_width(loaded), vips_image_get_height(loaded));
    if (longer > target) {
        // Alpha is premultiplied for the resampling, so transparent pixels lend no colour.
        if (alpha) {
            working = step([&](VipsImage** out) { return vips_premultiply(working, out, "max_alpha", 1.0, nullptr); });
            if (!working) return std::nullopt;
        }
        working = step([&](VipsImage** out) { return vips_resize(working, out, static_cast<double>(target) / longer, nullptr); });
        if (!working) return std::nullopt;
        if (alpha) {
            working = step([&](VipsImage** out) { return vips_unpremultiply(working, out, "max_alpha", 1.0, nullptr); });
            if (!working) return std::nullopt;
        }
    }
    working = step([&](VipsImage** out) { return vips_cast(working, out, VIPS_FORMAT_FLOAT, nullptr); });
    if (!working) return std::nullopt;
    // The samples are in linear BT.709 now: a profile the file carried no longer describes them.
    working = step([&](VipsImage** out) { return vips_copy(working, out, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr); });
    if (!working) return std::nullopt;
    vips_image_remove(working, VIPS_META_ICC_NAME);
    auto picture = Vips::toPicture(working);
    vips_error_clear();
    if (!picture || !picture->format().linear) return std::nullopt;
    return picture.value();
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
    const State& state = *state_;
    if (index >= state.count) return fail(ThumbnailError::noPicture);
    if (state.raw) {
        state_->ensureMetadata();
        return rawThumbnail(state.path, state_->contents(), state.metadata.orientation, options);
    }
    Vips::Image header = state.headerAt(index);
    if (!header) return fail(ThumbnailError::undecodable);
    const int width = vips_image_get_width(header.get()), height = vips_image_get_height(header.get());
    if (width > maxStoredSide || height > maxStoredSide || std::int64_t{width} * height > maxStoredPixels)
        return fail(ThumbnailError::tooLarge);
    const int storedLong = std::max(width, height);
    const int target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;

    // The target never exceeds the stored long side, so the thumbnail cannot enlarge. (vips' own
    // "size down" misjudges JPEG 2000 resolution levels and shrinks small pictures to 2 pixels.)
    VipsImage* out = nullptr;
    const gboolean noRotate = options.withTransform ? FALSE : TRUE;
    int failed = 0;
    // JPEGs take libjpeg straight from memory: fed from a file in small reads, it decodes most of
    // its entropy-coded data on its slow path, and its reduced scales are all a thumbnail needs.
    if (index == 0 && state.type == "public.jpeg") {
        std::span<const std::uint8_t> data = state_->contents();
        if (auto decoded = JpegThumbnail::decode(data, target)) {
            state_->warned = decoded->truncated;
            Picture picture = std::move(decoded->picture);
            const int longer = std::max(picture.width(), picture.height());
            if (longer > target) {
                const FittedSize size = fitLongSide(picture.width(), picture.height(), target);
                picture = resized(picture, static_cast<int>(size.width), static_cast<int>(size.height));
            }
            if (options.withTransform)
                picture = oriented(picture, static_cast<int>(state_->ensureMetadata().orientation.value_or(1)));
            return picture;
        }
    }
    // A picture loaded in stored order, stood upright when asked by the file's orientation.
    auto upright = [&](const Picture& picture) {
        if (!options.withTransform) return picture;
        std::int64_t orientation = state_->ensureMetadata().orientation.value_or(0);
        if (orientation == 0 && vips_image_get_typeof(header.get(), VIPS_META_ORIENTATION)) {
            int stored = 1;
            if (!vips_image_get_int(header.get(), VIPS_META_ORIENTATION, &stored)) orientation = stored;
        }
        return oriented(picture, static_cast<int>(orientation));
    };
    // Pictures on a high-dynamic-range curve come as extended-range linear light, as the platform
    // delivers them, for the tone map of the callers.
    if (auto colour = state.extendedColour(index))
        if (auto extended = State::extendedRangeThumbnail(state, index, target, *colour)) return upright(*extended);
    // Deep and floating-point pictures keep their samples: vips' thumbnail would reduce them to
    // 8-bit sRGB, clipping extended range, and the callers that turn keeping depth or tone-map
    // need them whole.
    const VipsBandFormat format = vips_image_get_format(header.get());
    const bool radiance = vips_image_get_coding(header.get()) == VIPS_CODING_RAD;
    if (format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE || radiance)
        if (auto deep = State::deepThumbnail(state, index, target)) return upright(*deep);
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

Result<Picture, ThumbnailError> pictureFromBytes(std::span<const std::uint8_t> bytes, int maxPixelSize,
                                                 const std::string& typeHint) {
    auto source = PictureSource::fromBytes(bytes, typeHint);
    if (!source) return fail(ThumbnailError::noPicture);
    return source->thumbnail(0, {maxPixelSize, true});
}

}  // namespace PlatformImage
