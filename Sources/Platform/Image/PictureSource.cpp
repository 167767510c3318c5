#include "Platform/Image/PictureSource.hpp"

#include "Platform/Image/Affordability.hpp"
#include "Platform/Image/DeepLoader.hpp"
#include "Platform/Image/ExtendedRangeLoader.hpp"
#include "Platform/Image/InterlacedLoader.hpp"
#include "Platform/Image/JpegThumbnailLoader.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureLoader.hpp"
#include "Platform/Image/PictureSourceState.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/RawLoader.hpp"
#include "Platform/Image/VipsLoader.hpp"
#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Metadata/MetadataBlocks.hpp"
#include "Platform/Image/TargaHeader.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    case ThumbnailError::stopped: return "the picture's decoder was stopped before it finished";
    case ThumbnailError::measured: return "the picture's cost is told only by decoding it where its memory is bounded";
    }
    return "unknown thumbnail failure";
}

// Only libjpeg's DCT scaling reads every picture of its type at a fraction of its pixels' cost (see
// the declaration for the loaders that shrink some pictures of theirs).
bool shrinksOnLoad(const std::string& type) { return type == "public.jpeg"; }

namespace {

// The still-picture loaders, tried in order. The first that accepts a picture and makes it (or
// fails for good) answers; one that declines passes it on, and the last accepts every picture
// vips reads.
constexpr Loader loaders[] = {
    {"camera raw", RawLoader::accepts, RawLoader::thumbnail},
    {"JPEG at a reduced scale", JpegThumbnailLoader::accepts, JpegThumbnailLoader::thumbnail},
    {"extended range", ExtendedRangeLoader::accepts, ExtendedRangeLoader::thumbnail},
    {"interlaced PNG from its early passes", InterlacedLoader::accepts, InterlacedLoader::thumbnail},
    {"deep samples", DeepLoader::accepts, DeepLoader::thumbnail},
    {"vips", VipsLoader::accepts, VipsLoader::thumbnail},
};

DocumentRenderer& documentRenderer() {
    static DocumentRenderer renderer;
    return renderer;
}

PictureRenderer& pictureRenderer() {
    static PictureRenderer renderer;
    return renderer;
}

std::atomic<bool> processBounded{false};

void putNumber(PropertyMap& map, const char* key, double value) {
    if (!std::isfinite(value)) return;
    if (value == std::floor(value) && std::fabs(value) < 1e15) map[key] = static_cast<std::int64_t>(value);
    else map[key] = value;
}

// The context of the scopes open on this thread: only how a scope finds the request it joins, and
// how a source opened here learns it. Everything the request keeps lives in the context itself.
thread_local PictureContext* currentContext = nullptr;

// The context a scope joins: the one it is given, else the one open on this thread, else a new one.
std::shared_ptr<PictureContext> joined(std::shared_ptr<PictureContext> given) {
    if (given) return given;
    if (PictureContext* open = PictureContext::current()) return open->shared_from_this();
    return std::make_shared<PictureContext>();
}

}  // namespace

PictureContext* PictureContext::current() { return currentContext; }

PictureContext* PictureContext::enter(Scope scope) {
    {
        std::lock_guard guard(lock_);
        ++(scope == Scope::reuse ? reuseScopes_ : deferralScopes_);
    }
    return std::exchange(currentContext, this);
}

void PictureContext::leave(Scope scope, PictureContext* previous) {
    currentContext = previous;
    // What is let go of is destroyed after the lock is released.
    std::unique_ptr<PictureSource::State> state;
    std::vector<Vips::Image> images;
    std::vector<std::unique_ptr<PictureSource::State>> states;
    std::lock_guard guard(lock_);
    if (scope == Scope::deferral) {
        if (--deferralScopes_ > 0) return;
        images.swap(images_);
        states.swap(states_);
        return;
    }
    if (--reuseScopes_ > 0 || !kept_) return;
    if (deferralScopes_ == 0) {
        state = std::move(kept_);
        return;
    }
    try {
        states_.push_back(std::move(kept_));
    } catch (const std::bad_alloc&) {
        state = std::move(kept_);
    }
}

bool PictureContext::reuses() {
    std::lock_guard guard(lock_);
    return reuseScopes_ > 0;
}

std::unique_ptr<PictureSource::State> PictureContext::reclaim(const std::string& path,
                                                              const std::optional<Files::RegularFileStatus>& status) {
    std::unique_ptr<PictureSource::State> earlier;
    {
        std::lock_guard guard(lock_);
        earlier = std::move(kept_);
    }
    if (status && earlier && earlier->path == path && earlier->opened->identity == status->identity) return earlier;
    return nullptr;
}

void PictureContext::keep(std::unique_ptr<PictureSource::State> state) {
    std::lock_guard guard(lock_);
    if (reuseScopes_ > 0) std::swap(kept_, state);
}

void PictureContext::releaseLater(Vips::Image image) {
    std::lock_guard guard(lock_);
    if (deferralScopes_ == 0) return;
    try {
        images_.push_back(std::move(image));
    } catch (const std::bad_alloc&) {
    }
}

void PictureContext::releaseDeferred() {
    // What is let go of is destroyed after the lock is released.
    std::vector<Vips::Image> images;
    std::vector<std::unique_ptr<PictureSource::State>> states;
    std::lock_guard guard(lock_);
    images.swap(images_);
    states.swap(states_);
}

// A scope's context is current on its thread while the scope lives.
SourceReuse::SourceReuse() : SourceReuse(nullptr) {}

SourceReuse::SourceReuse(std::shared_ptr<PictureContext> request)
    : context_(joined(std::move(request))), previous_(context_->enter(PictureContext::Scope::reuse)) {}

SourceReuse::~SourceReuse() { context_->leave(PictureContext::Scope::reuse, previous_); }

DeferredRelease::DeferredRelease() : DeferredRelease(nullptr) {}

DeferredRelease::DeferredRelease(std::shared_ptr<PictureContext> request)
    : context_(joined(std::move(request))), previous_(context_->enter(PictureContext::Scope::deferral)) {}

DeferredRelease::~DeferredRelease() { context_->leave(PictureContext::Scope::deferral, previous_); }

void releaseDeferred() {
    if (PictureContext* context = PictureContext::current()) context->releaseDeferred();
}

void releaseLater(const PictureSource::State& state, Vips::Image image) {
    if (image && state.context) state.context->releaseLater(std::move(image));
}

void setDocumentRenderer(DocumentRenderer renderer) { documentRenderer() = std::move(renderer); }

void setPictureRenderer(PictureRenderer renderer) { pictureRenderer() = std::move(renderer); }

void boundProcess() { processBounded = true; }

PropertyMap documentProperties(const DocumentFacts& facts) {
    // As vips describes the pictures its document loaders draw: 8-bit RGB with alpha at 72 dpi.
    return PropertyMap{{"PixelWidth", facts.width}, {"PixelHeight", facts.height}, {"ColorModel", "RGB"},
                       {"HasAlpha", true},          {"Depth", 8},                  {"DPIWidth", 72},
                       {"DPIHeight", 72}};
}

// vips' catch-all loader, which claims data of any kind: named "magickload…" in an image's
// "vips-loader" field and "VipsForeignLoadMagick…" by the loader lookups. It reads a whole picture
// to tell its header (into a pixel cache of 8 bytes a pixel, a file in the temporary directory past
// its memory limits).
namespace {
bool isCatchAllLoader(std::string_view loader) {
    return loader.starts_with("magick") || loader.starts_with("VipsForeignLoadMagick");
}

// The kinds of picture that the system's thumbnail reads and that, of vips' loaders, only the
// catch-all one would: it would read the whole picture for its header, and then give none of it to
// a thumbnail (vips thumbnails a source only with loaders of sources, and it has none; only a
// watermark's part was cut from what it read). They are never handed to it: such a file is left to
// the system's thumbnail, as one of a format vips does not read.
constexpr std::string_view leftToSystem[] = {"com.microsoft.bmp", "com.microsoft.ico", "com.apple.icns",
                                             "com.truevision.tga-image"};

// Whether the catch-all loader gives an icon's picture: it reads the icon's first entry alone, and
// gives a picture only of 16-bit samples, which a PNG entry of 16 bits a sample has (ImageMagick
// writes an entry of 256 pixels so from a picture of 16-bit samples). Such an entry, no larger than
// an icon's 256 x 256, is read with it as before; any other icon is left to the system's thumbnail.
bool catchAllGivesIcon(const PictureSource::State& state, std::span<const std::uint8_t> head) {
    ByteCursor directory(head, ByteOrder::little);
    const std::uint16_t reserved = directory.u16(), kind = directory.u16(), count = directory.u16();
    directory.skip(12);  // the first entry's sides, colours, planes, depth and length
    const std::uint32_t offset = directory.u32();
    if (!directory.ok() || reserved != 0 || kind != 1 || count == 0) return false;
    std::uint8_t entry[25] = {};
    if (state.reader().readInto(offset, entry, sizeof entry) != sizeof entry || !startsWithPNGSignature(entry))
        return false;
    ByteCursor header(std::span<const std::uint8_t>(entry).subspan(8), ByteOrder::big);
    const std::uint32_t length = header.u32();
    const auto type = header.bytes(4);
    const std::uint32_t width = header.u32(), height = header.u32();
    const std::uint8_t depth = header.u8();
    return header.ok() && length == 13 && std::equal(type.begin(), type.end(), "IHDR") && depth == 16 && width >= 1 &&
           height >= 1 && width <= 256 && height <= 256;
}

// Whether the catch-all loader reads a Targa as before: one of a kind the system's picture loaders
// refuse (15-bit true colour, stored as it is or run-length coded), whose
// whole picture in its pixel cache (8 bytes a pixel) fits the memory of a whole decode, so that
// the cache never passes to a file. Any other is left to the system's thumbnail.
bool catchAllReadsTarga(std::span<const std::uint8_t> head) {
    const auto header = TargaHeader::read(head);
    return header && !TargaHeader::drawnBySystemLoaders(*header) && header->width > 0 && header->height > 0 &&
           TargaHeader::catchAllBytes(*header) <= maxWholeDecodeBytes;
}

// The most of a file's head that the loaders are asked about: each loader's test of a file looks at
// less.
constexpr std::size_t loaderTestBytes = 4096;

std::vector<std::uint8_t> loaderHead(const PictureSource::State& state) {
    if (!state.file) return {state.bytes.begin(), state.bytes.begin() + std::min(state.bytes.size(), loaderTestBytes)};
    auto head = state.file->readHead(loaderTestBytes);
    return head ? std::move(*head) : std::vector<std::uint8_t>{};
}

// Whether vips would read a source with a loader other than the catch-all one, as
// vips_image_new_from_source chooses it: a loader of sources that recognises the data, else (a
// source has no name) a loader of bytes in memory, asked of the head.
bool readsOtherwise(const Vips::Source& source, std::span<const std::uint8_t> head) {
    const char* loader = source ? vips_foreign_find_load_source(source.get()) : nullptr;
    if (!loader && !head.empty()) loader = vips_foreign_find_load_buffer(head.data(), head.size());
    vips_error_clear();
    return loader && !isCatchAllLoader(loader);
}

// Whether a loader of named files other than the catch-all one would read the file, asked of an
// anonymous copy of its head alone: the file itself is not copied for the question.
bool readsByNameOtherwise(std::span<const std::uint8_t> head) {
    if (head.empty()) return false;
    const Files::Descriptor copy(::memfd_create("quillory-head", MFD_CLOEXEC));
    if (copy.get() < 0 || DurableWrite::writeAll(copy.get(), head) != 0) return false;
    const std::string name = "/proc/self/fd/" + std::to_string(copy.get()) + "[]";
    const char* loader = vips_foreign_find_load(name.c_str());
    vips_error_clear();
    return loader && !isCatchAllLoader(loader);
}
}  // namespace

bool isDocument(const std::string& identifier) {
    return identifier == "com.adobe.pdf" || identifier == "com.adobe.illustrator.ai-image" ||
           identifier == "public.svg-image";
}

bool containerHoldsTogether(std::span<const std::uint8_t> bytes) {
    return MetadataBlocks::holdsTogether(Files::ByteSource(bytes), bytes.size());
}

PictureSource::PictureSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
PictureSource::PictureSource(PictureSource&&) noexcept = default;
PictureSource& PictureSource::operator=(PictureSource&&) noexcept = default;
PictureSource::~PictureSource() {
    // Documents are handed to their renderer as the open descriptor, whose file position the
    // renderer may move; camera raws are read by their own library. Neither is kept.
    if (!state_ || !state_->context || !state_->opened || state_->raw || PlatformImage::isDocument(state_->type)) return;
    // The state holds its context: this copy keeps the context alive while it takes the state.
    const std::shared_ptr<PictureContext> context = state_->context;
    context->keep(std::move(state_));
}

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
        Vips::Source source = state->source();
        const char* loader = source ? vips_foreign_find_load_source(source.get()) : nullptr;
        if (!loader && state->file)
            if (const std::string name = state->nameWith(""); !name.empty()) loader = vips_foreign_find_load(name.c_str());
        vips_error_clear();
        if (!loader || isCatchAllLoader(loader)) return fail(SourceError::unknownType);
        auto byExtension = ContentType::forExtension(extension.empty() ? "data" : extension);
        type = byExtension ? byExtension->identifier : std::string("public.image");
        // An SVG drawing under another name keeps the name's type, but is drawn as a document.
        if (documentRenderer() && std::string_view(loader).starts_with("VipsForeignLoadSvg")) state->documentKind = "svg";
    }
    // QuickDraw pictures are drawn by our own renderer; a general loader would draw them its own
    // way (or not at all), so the picture layer does not take them.
    if (*type == "com.apple.pict") return fail(SourceError::unknownType);
    state->type = *type;
    auto contentType = ContentType::byIdentifier(state->type);
    state->raw = contentType && contentType->conforms("public.camera-raw-image");
    if (state->raw) return state;
    if (documentRenderer() && PlatformImage::isDocument(state->type)) state->documentKind = state->type == "public.svg-image" ? "svg" : "pdf";
    // The renderer reads the document; nothing here parses it.
    if (!state->documentKind.empty()) return state;

    VipsImage* header = nullptr;
    // A PNG whose header chunks claim more than the file holds has no header the loader could
    // read; it would only set the claimed bytes aside first.
    const bool loadable = state->type != "public.png" ||
                          MetadataBlocks::pngHeaderChunksFit(state->reader(), state->bytes.empty() && state->file
                                                                                   ? state->file->size()
                                                                                   : state->bytes.size());
    // A kind left to the system's thumbnail is read only by another loader than the catch-all one,
    // which is asked before anything is read.
    const bool listed = std::find(std::begin(leftToSystem), std::end(leftToSystem), state->type) != std::end(leftToSystem);
    const std::vector<std::uint8_t> tested = loadable && listed ? loaderHead(*state) : std::vector<std::uint8_t>{};
    const bool left = listed && !(state->type == "com.microsoft.ico" && catchAllGivesIcon(*state, tested)) &&
                      !(state->type == "com.truevision.tga-image" && catchAllReadsTarga(tested));
    if (Vips::Source source = loadable ? state->source() : Vips::Source{}; source && (!left || readsOtherwise(source, tested)))
        header = vips_image_new_from_source(source.get(), "", nullptr);
    // A few loaders (OpenEXR, FITS) read only named files; for their formats a source finds no
    // loader, or only the catch-all one, which reads them less well.
    const char* headerLoader = nullptr;
    if (loadable && state->file && (!header || (!vips_image_get_string(header, "vips-loader", &headerLoader) && headerLoader &&
                                    isCatchAllLoader(headerLoader))) &&
        (!left || readsByNameOtherwise(tested))) {
        vips_error_clear();
        // Formats we know that only the catch-all loader reads (Photoshop files) are read by name too.
        const std::string name = state->nameWith("");
        const char* byName = name.empty() ? nullptr : vips_foreign_find_load(name.c_str());
        if (byName) {
            if (VipsImage* named = vips_image_new_from_file(name.c_str(), nullptr)) {
                if (header) g_object_unref(header);
                header = named;
                state->loadsByName = true;
            }
        }
    }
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
        auto structure = HeifBoxes::read(state->reader(), state->length());
        if (structure && structure->topLevel.size() == state->count &&
            structure->primaryPosition() == static_cast<std::size_t>(state->primaryPage))
            state->heif = std::move(structure);
    }
    vips_error_clear();
    if (state->type == "public.jpeg")
        if (auto blocks = MetadataBlocks::jpeg(state->reader(), state->length())) state->jpegFrame = blocks->frame;
    return state;
}

MetadataBlocks::ReadAt PictureSource::State::reader() const {
    if (!bytes.empty() || !file) return Files::ByteSource(std::span<const std::uint8_t>(bytes));
    return Files::ByteSource(*file);
}

std::string PictureSource::State::nameWith(const std::string& options) const {
    if (!namedCopy) {
        if (!file || file->size() > maxNamedCopy) return {};
        auto copy = std::make_shared<Files::Descriptor>(::memfd_create("quillory-picture", MFD_CLOEXEC));
        if (copy->get() < 0) return {};
        std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(file->size(), 1u << 20));
        for (std::uint64_t offset = 0; offset < file->size();) {
            auto count = file->readInto(offset, buffer.data(), buffer.size());
            if (!count || *count == 0) return {};
            if (DurableWrite::writeAll(copy->get(), {buffer.data(), *count}) != 0) return {};
            offset += *count;
        }
        namedCopy = std::move(copy);
    }
    // vips takes the last bracketed group of a name for its options.
    return "/proc/self/fd/" + std::to_string(namedCopy->get()) + "[" + options + "]";
}

Vips::Source PictureSource::State::source() const {
    if (loadsByName) return {};
    if (!bytes.empty()) return Vips::Source(vips_source_new_from_memory(bytes.data(), bytes.size()));
    if (!file) return {};
    // Opening the descriptor's own /proc entry opens the same file again, not the name it had.
    const std::string own = "/proc/self/fd/" + std::to_string(file->descriptor());
    const int descriptor = ::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return {};
    Vips::Source source(vips_source_new_from_descriptor(descriptor));  // takes a duplicate
    ::close(descriptor);
    if (!source) vips_error_clear();
    return source;
}

Vips::Image PictureSource::State::headerAt(std::size_t index) const {
    if (index == 0) {
        if (header) g_object_ref(header.get());
        return Vips::Image(header.get());
    }
    VipsImage* image = nullptr;
    if (loadsByName) {
        image = vips_image_new_from_file(nameWith("").c_str(), "page", pageOf(index), nullptr);
    } else if (Vips::Source opened = source()) {
        image = vips_image_new_from_source(opened.get(), "", "page", pageOf(index), nullptr);
    }
    if (!image) vips_error_clear();
    return Vips::Image(image);
}

const ExifProperties::Found& PictureSource::State::ensureMetadata() {
    std::call_once(metadataRead, [this] { readMetadata(); });
    return metadata;
}

void PictureSource::State::readMetadata() {
    const auto contentType = ContentType::byIdentifier(type);
    const bool tiffStructured = raw || (contentType && contentType->conforms("public.tiff"));
    if (type == "public.jpeg" || type == "public.png") {
        // exiv2 reads a small file of the same format holding only the metadata segments.
        auto blocks = type == "public.jpeg" ? MetadataBlocks::jpeg(reader(), length()) : MetadataBlocks::png(reader(), length());
        if (blocks && !blocks->container.empty()) metadata = ExifProperties::fromBytes(blocks->container);
    } else if (type == "org.webmproject.webp") {
        if (auto blocks = MetadataBlocks::webp(reader(), length()); blocks && !blocks->exifBlock.empty())
            metadata = ExifProperties::fromExifBlock(blocks->exifBlock);
    } else if (type == "public.heic" || type == "public.heif" || type == "public.avif" || heif) {
        // Never handed to exiv2, which would parse these containers as movies.
        auto structure = heif ? heif : HeifBoxes::read(reader(), length());
        if (!structure) return;
        std::vector<MetadataBlocks::Range> exif;
        for (const HeifBoxes::Extent& extent : structure->exif) exif.push_back({extent.offset, extent.length});
        if (auto blocks = MetadataBlocks::heif(reader(), length(), exif); blocks && !blocks->exifBlock.empty())
            metadata = ExifProperties::fromExifBlock(blocks->exifBlock);
        return;
    } else if (tiffStructured || type == "com.adobe.photoshop-image") {
        // Their directories may point anywhere in the file, so exiv2 reads a copy of it in which
        // only the pixel data is missing. The XMP entries of a TIFF's first directory are hidden
        // from it.
        auto ranges = tiffStructured ? MetadataBlocks::tiffRanges(reader(), length())
                                     : MetadataBlocks::photoshopRanges(reader(), length());
        if (!ranges) ranges = std::vector<MetadataBlocks::Range>{{0, length()}};
        if (auto copy = MetadataBlocks::SparseCopy::make(reader(), length(), *ranges)) {
            std::span<std::uint8_t> bytes = copy->bytes();
            if (tiffStructured)
                for (std::size_t entry : MetadataBlocks::tiffXmpEntries(bytes)) bytes[entry] = bytes[entry + 1] = 0xFF;
            metadata = ExifProperties::fromBytes(bytes);
        }
    }
    // Containers without a reader above (JPEG XL, JPEG 2000...) hand their EXIF block to vips.
    if (metadata.groups.empty() && header && vips_image_get_typeof(header.get(), VIPS_META_EXIF_NAME)) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (!vips_image_get_blob(header.get(), VIPS_META_EXIF_NAME, &data, &length) && data)
            metadata = ExifProperties::fromExifBlock({static_cast<const std::uint8_t*>(data), length});
    }
}

Result<PictureSource, SourceError> PictureSource::open(const std::filesystem::path& path) {
    auto file = Files::BoundedFile::open(path.string(), maxWholeRead);
    if (!file) return fail(SourceError::unopenable);
    std::optional<Files::RegularFileStatus> status;
    PictureContext* context = PictureContext::current();
    if (context && context->reuses()) {
        status = Files::regularFileStatus(file->descriptor());
        if (auto earlier = context->reclaim(path.string(), status)) return PictureSource(std::move(earlier));
    }
    auto state = std::make_unique<State>();
    if (context) state->context = context->shared_from_this();
    state->path = path.string();
    state->opened = status;
    state->file.emplace(std::move(file).value());
    return openFile(std::move(state), ContentType::extensionOf(path));
}

Result<PictureSource, SourceError> PictureSource::adopt(int descriptor, const std::string& extension) {
    auto file = Files::BoundedFile::adopt(descriptor, maxWholeRead);
    if (!file) return fail(SourceError::unopenable);
    auto state = std::make_unique<State>();
    if (PictureContext* context = PictureContext::current()) state->context = context->shared_from_this();
    state->path = "/proc/self/fd/" + std::to_string(file->descriptor());
    state->file.emplace(std::move(file).value());
    return openFile(std::move(state), extension);
}

namespace {

// Whether a file that fstat calls empty reads empty. A procfs entry is sized 0 whatever it holds:
// the kernel log waits for its next message, and some never end (a process's page map reads on
// for hundreds of gigabytes), so no loader may be handed one to read to its end.
bool readsEmpty(const Files::BoundedFile& file) {
    std::uint8_t byte = 0;
    auto count = file.readInto(0, &byte, 1);
    return count && *count == 0;
}

}  // namespace

Result<PictureSource, SourceError> PictureSource::openFile(std::unique_ptr<State> state, const std::string& extension) {
    // A file whose first read fails (or would wait: the file is opened not to) is unreadable
    // now; nothing after it reads the file by another way.
    if (state->file->size() == 0 && !readsEmpty(*state->file)) return fail(SourceError::unopenable);
    auto read = state->file->readHead(ContentType::sniffLength);
    if (!read) return fail(SourceError::unopenable);
    std::vector<std::uint8_t> head = std::move(*read);
    state->extension = extension;
    auto prepared = State::prepare(std::move(state), head, extension, {});
    if (!prepared) return fail(prepared.error());
    return PictureSource(std::move(prepared).value());
}

Result<PictureSource, SourceError> PictureSource::fromBytes(std::span<const std::uint8_t> bytes,
                                                            const std::string& typeHint) {
    if (bytes.empty()) return fail(SourceError::unknownType);
    auto state = std::make_unique<State>();
    if (PictureContext* context = PictureContext::current()) state->context = context->shared_from_this();
    state->bytes.assign(bytes.begin(), bytes.end());
    auto head = std::span<const std::uint8_t>(state->bytes).first(std::min(bytes.size(), ContentType::sniffLength));
    std::string extension;
    if (auto hinted = ContentType::byIdentifier(typeHint)) extension = hinted->preferredExtension();
    state->extension = extension;
    auto prepared = State::prepare(std::move(state), head, extension, typeHint);
    if (!prepared) return fail(prepared.error());
    return PictureSource(std::move(prepared).value());
}

const std::string& PictureSource::type() const { return state_->type; }

int PictureSource::descriptor() const { return state_->file ? state_->file->descriptor() : -1; }

std::size_t PictureSource::count() const {
    State& state = *state_;
    if (state.documentKind.empty()) return state.count;
    const auto& facts = state.ensureDocumentFacts();
    return facts ? facts->count : 1;
}

bool PictureSource::isDocument() const { return !state_->documentKind.empty(); }

Result<DocumentDrawing, ThumbnailError> PictureSource::drawDocument(std::size_t index, int maxPixelSize,
                                                                    DocumentFit fit) const {
    return state_->drawDocument(index, maxPixelSize, fit);
}

Result<DocumentDrawing, ThumbnailError> PictureSource::drawDocumentPart(std::size_t index, DocumentPart part) const {
    return state_->drawDocument(index, 0, DocumentFit::down, part);
}

const std::optional<DocumentFacts>& PictureSource::State::ensureDocumentFacts() {
    if (!documentFacts && !documentMeasured) (void)drawDocument(0, 0, DocumentFit::measure);
    documentMeasured = true;
    return documentFacts;
}

// Bytes held in memory are handed to the renderer as an anonymous file.
Result<DocumentDrawing, ThumbnailError> PictureSource::State::drawDocument(std::size_t index, int maxPixelSize,
                                                                           DocumentFit fit,
                                                                           std::optional<DocumentPart> part) {
    const DocumentRenderer& renderer = documentRenderer();
    if (documentKind.empty() || !renderer) return fail(ThumbnailError::undecodable);
    auto remember = [&](Result<DocumentDrawing, ThumbnailError> drawn) {
        if (index == 0) {
            documentMeasured = true;
            if (drawn) documentFacts = drawn->facts;
        }
        return drawn;
    };
    if (file) return remember(renderer({file->descriptor(), documentKind, index, maxPixelSize, fit, part}));
    const int descriptor = ::memfd_create("quillory-document", MFD_CLOEXEC);
    if (descriptor < 0) return fail(ThumbnailError::undecodable);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    auto drawn = written == bytes.size() ? renderer({descriptor, documentKind, index, maxPixelSize, fit, part})
                                         : Result<DocumentDrawing, ThumbnailError>(fail(ThumbnailError::undecodable));
    ::close(descriptor);
    return remember(std::move(drawn));
}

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
    State& state = *state_;
    if (!state.documentKind.empty()) {
        if (index >= count()) return map;
        if (index == 0) {
            if (const auto& facts = state.ensureDocumentFacts()) map = documentProperties(*facts);
        } else if (auto measured = state.drawDocument(index, 0, DocumentFit::measure)) {
            map = documentProperties(measured->facts);
        }
        return map;
    }
    if (index >= state_->count) return map;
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
    const std::string options = index == 0 ? std::string() : "page=" + std::to_string(state.pageOf(index));
    VipsImage* loaded = nullptr;
    if (state.loadsByName) {
        loaded = vips_image_new_from_file(state.nameWith(options).c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (Vips::Source source = state.source()) {
        loaded = vips_image_new_from_source(source.get(), options.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    }
    if (!loaded) vips_error_clear();
    return Vips::Image(loaded);
}

std::int64_t storedOrientation(PictureSource::State& state, VipsImage* header) {
    std::int64_t orientation = state.ensureMetadata().orientation.value_or(0);
    if (orientation == 0 && vips_image_get_typeof(header, VIPS_META_ORIENTATION)) {
        int stored = 1;
        if (!vips_image_get_int(header, VIPS_META_ORIENTATION, &stored)) orientation = stored;
    }
    return orientation;
}

Picture uprightByFile(PictureSource::State& state, VipsImage* header, const Picture& picture,
                      const ThumbnailOptions& options) {
    if (!options.withTransform) return picture;
    return oriented(picture, static_cast<int>(storedOrientation(state, header)));
}

const Files::BoundedFile* PictureSource::file() const { return state_->file ? &*state_->file : nullptr; }

Result<Picture, ThumbnailError> PictureSource::thumbnail(std::size_t index, const ThumbnailOptions& options) const {
    const std::uint64_t before = warningCount();
    state_->warned = false;
    state_->imageDataRead.reset();
    auto result = makeThumbnail(index, options, false);
    if (warningCount() != before) state_->warned = true;
    return result;
}

Result<Picture, ThumbnailError> PictureSource::thumbnailWithinProcessBound(std::size_t index,
                                                                        const ThumbnailOptions& options) const {
    const std::uint64_t before = warningCount();
    state_->warned = false;
    state_->imageDataRead.reset();
    auto result = makeThumbnail(index, options, true);
    if (warningCount() != before) state_->warned = true;
    return result;
}

bool PictureSource::loaderWarned() const { return state_->warned; }

std::optional<std::uint64_t> PictureSource::imageDataRead() const { return state_->imageDataRead; }

bool PictureSource::mustBeMeasured(std::size_t index, const ThumbnailOptions& options) const {
    State& state = *state_;
    if (!options.callerMeasures || processBounded || !state.documentKind.empty() || state.raw || index >= state.count)
        return false;
    Vips::Image header = state.headerAt(index);
    if (!header) return false;
    const int storedLong = std::max(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
    const int target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;
    return affordability(state, header.get(), target, index, options) == Affordability::measured;
}

std::optional<std::pair<int, int>> PictureSource::storedSize(std::size_t index) const {
    const State& state = *state_;
    if (!state.documentKind.empty() || state.raw || index >= state.count) return std::nullopt;
    Vips::Image header = state.headerAt(index);
    if (!header) return std::nullopt;
    return std::pair{vips_image_get_width(header.get()), vips_image_get_height(header.get())};
}

Result<Picture, ThumbnailError> PictureSource::makeThumbnail(std::size_t index, const ThumbnailOptions& options,
                                                             bool processBound) const {
    State& state = *state_;
    // A document is measured and drawn by the renderer in one job; it refuses an index past the
    // pages and a picture past the caps.
    if (!state.documentKind.empty()) {
        auto drawn = state.drawDocument(index, options.maxPixelSize, DocumentFit::down);
        if (!drawn) return fail(drawn.error());
        if (!drawn->picture) return fail(ThumbnailError::undecodable);
        return std::move(*drawn->picture);
    }
    if (index >= state.count) return fail(ThumbnailError::noPicture);
    LoadRequest request{state, index, options};
    // Camera raws are measured by libraw alone. Every other picture's header is read first, so
    // that a size past the caps is refused before any pixel is decoded.
    Vips::Image header;
    if (!state.raw) {
        header = state.headerAt(index);
        if (!header) return fail(ThumbnailError::undecodable);
        const int width = vips_image_get_width(header.get()), height = vips_image_get_height(header.get());
        const int storedLong = std::max(width, height);
        request.header = header.get();
        request.target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;
        switch (affordability(state, header.get(), request.target, index, options)) {
        case Affordability::here: break;
        case Affordability::refused: return fail(ThumbnailError::tooLarge);
        case Affordability::measured:
            if (processBound || processBounded) break;
            if (options.callerMeasures) return fail(ThumbnailError::measured);
            return measured(index, options);
        }
    }
    for (const Loader& loader : loaders)
        if (loader.accepts(request))
            if (auto outcome = loader.thumbnail(request)) return std::move(*outcome);
    return fail(ThumbnailError::undecodable);
}

// A picture whose cost only its decode can tell, decoded by the picture renderer from the same file
// (bytes held in memory are handed to it as an anonymous file).
Result<Picture, ThumbnailError> PictureSource::measured(std::size_t index, const ThumbnailOptions& options) const {
    State& state = *state_;
    const PictureRenderer& renderer = pictureRenderer();
    if (!renderer) return fail(ThumbnailError::tooLarge);
    Files::Descriptor copy;
    int descriptor = state.file ? state.file->descriptor() : -1;
    if (!state.file) {
        copy = Files::Descriptor(::memfd_create("quillory-picture", MFD_CLOEXEC));
        if (copy.get() < 0 || DurableWrite::writeAll(copy.get(), state.bytes) != 0) return fail(ThumbnailError::undecodable);
        descriptor = copy.get();
    }
    auto rendered = renderer({descriptor, state.extension, index, options});
    if (!rendered) return fail(rendered.error());
    if (rendered->loaderWarned) state.warned = true;
    state.imageDataRead = rendered->imageDataRead;
    return std::move(rendered->picture);
}

Result<Picture, ThumbnailError> pictureFromBytes(std::span<const std::uint8_t> bytes, int maxPixelSize,
                                                 const std::string& typeHint) {
    auto source = PictureSource::fromBytes(bytes, typeHint);
    if (!source) return fail(ThumbnailError::noPicture);
    return source->thumbnail(0, {maxPixelSize, true});
}

}  // namespace PlatformImage
