// The state behind a PictureSource, which its still-picture loaders share. Private to the
// picture layer.
#pragma once
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Files/Descriptor.hpp"
#include "Platform/Image/ExtendedRange.hpp"
#include "Platform/Image/HeifBoxes.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/VipsPicture.hpp"
#include "Platform/Metadata/ExifProperties.hpp"
#include "Platform/Metadata/MetadataBlocks.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace PlatformImage {

// Files up to this size can be opened. None is mapped (a file cut while mapped would end the
// process) or read whole: the loaders stream them, and their metadata is read from the ranges that
// hold it.
constexpr std::uint64_t maxWholeRead = 512u << 20;
// Files that only a loader of named files reads are copied to memory for it up to this size.
constexpr std::uint64_t maxNamedCopy = 256u << 20;

struct PictureSource::State {
    std::string path;                  // empty for bytes
    // The request the source was opened for, when a SourceReuse or DeferredRelease scope was open.
    std::shared_ptr<PictureContext> context;
    // What fstat said of the file at open, when it was opened by path within a SourceReuse scope.
    std::optional<Files::RegularFileStatus> opened;
    std::optional<Files::BoundedFile> file;  // opened once, when the source is a file
    std::vector<std::uint8_t> bytes;   // empty for a file
    std::string type;
    // The extension that stood for the name's when the source was opened (a picture renderer opens
    // the same file by it).
    std::string extension;
    bool raw = false;
    std::size_t count = 1;
    Vips::Image header;                // the first picture's header, when vips reads the format
    ExifProperties::Found metadata;
    // The metadata is read once, by whichever thread asks first (the facts of a picture may be
    // read while its thumbnail is made).
    std::once_flag metadataRead;
    // A JPEG's frame header, read with its metadata segments when the source is prepared.
    std::optional<MetadataBlocks::JpegFrame> jpegFrame;
    bool warned = false;  // during the last thumbnail
    // What the last thumbnail inflated of the image data, when it read only its first part.
    std::optional<std::uint64_t> imageDataRead;
    // HEIF and AVIF files: the loader's page of the primary image, which is picture 0 (the loader
    // opens it when no page is named); the other pictures follow in the loader's page order.
    int primaryPage = 0;
    // Their box structure, when its top-level images and primary agree with the loader's.
    std::optional<HeifBoxes::Structure> heif;
    // A document drawn by the installed renderer: its kind ("pdf" or "svg"; empty for any other
    // source), and the facts of its picture 0 once the renderer has given them.
    std::string documentKind;
    std::optional<DocumentFacts> documentFacts;
    bool documentMeasured = false;  // asked for once, whatever the answer

    // The facts of picture 0 of a document, asked of the renderer when no job has given them.
    const std::optional<DocumentFacts>& ensureDocumentFacts();
    Result<DocumentDrawing, ThumbnailError> drawDocument(std::size_t index, int maxPixelSize, DocumentFit fit,
                                                         std::optional<DocumentPart> part = std::nullopt);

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

    // How picture index of a HEIF or AVIF file is sampled, from its decoder configuration (a grid's
    // from its first tile's); nothing for other files and pictures without one.
    std::optional<HeifBoxes::Sampling> heifSampling(std::size_t index) const {
        if (!heif || index >= count) return std::nullopt;
        const auto page = static_cast<std::size_t>(pageOf(index));
        if (page >= heif->topLevel.size()) return std::nullopt;
        return heif->sampling(heif->topLevel[page]);
    }

    // A vips source over the bytes, or over the file opened anew through its descriptor: the loader
    // never parses a name (vips would take "[...]" at its end for options), and each source has
    // its own read position.
    Vips::Source source() const;
    // Set when the file's loader reads only named files: it is then named with an empty option
    // group after the name.
    bool loadsByName = false;
    // The name of a copy of the file in anonymous memory, with the option group after it, or
    // empty when none can be made. Those loaders open a name and read it with blocking calls: a
    // file whose read would block (a kernel file, a stalled network file) must never reach them,
    // nor a file put in this one's place since it was opened. The copy is made once, through the
    // bounded reads, which answer at once where a read would wait.
    // It is made when the source is prepared, the one time a name is first asked for.
    std::string nameWith(const std::string& options) const;
    mutable std::shared_ptr<const Files::Descriptor> namedCopy;

    // The header of picture index: the cached one for 0, a fresh one for the others.
    Vips::Image headerAt(std::size_t index) const;

    // Reads up to `length` bytes at `offset` of the file or bytes; answers how many it read.
    MetadataBlocks::ReadAt reader() const;
    std::uint64_t length() const { return bytes.empty() ? (file ? file->size() : 0) : bytes.size(); }

    // Reads the file's metadata groups once; safe to call from two threads at a time.
    const ExifProperties::Found& ensureMetadata();
    void readMetadata();

    static Result<std::unique_ptr<State>, SourceError> prepare(std::unique_ptr<State> state,
                                                               std::span<const std::uint8_t> head,
                                                               const std::string& extension,
                                                               const std::string& typeHint);
};

// One request's picture context (see SourceReuse and DeferredRelease). Its scopes count how many
// of each are open; its sources may close, and their pipelines be let go of, on any thread, so
// everything it holds is guarded by its lock. What it lets go of is destroyed outside the lock.
class PictureContext : public std::enable_shared_from_this<PictureContext> {
public:
    PictureContext() = default;
    PictureContext(const PictureContext&) = delete;
    PictureContext& operator=(const PictureContext&) = delete;

    // The context of the scopes open on the calling thread, or none.
    static PictureContext* current();

    enum class Scope { reuse, deferral };
    // Opens a scope of the kind on the calling thread, which it makes this context current on;
    // answers the context current there before, for leave() to restore.
    PictureContext* enter(Scope scope);
    // Ends a scope: the thread's earlier context is current again, and when the last scope of the
    // kind ends, what it held is let go of (a source kept for reuse joins what is deferred while a
    // deferral scope is open).
    void leave(Scope scope, PictureContext* previous);

    // Whether a reuse scope is open.
    bool reuses();
    // The kept source when it is of `path` and the file, as `status` found it, is still the version
    // it was opened at; any other kept source is let go of.
    std::unique_ptr<PictureSource::State> reclaim(const std::string& path,
                                                  const std::optional<Files::RegularFileStatus>& status);
    // Keeps a closing source for the next open of its path, in place of the one kept before, when
    // a reuse scope is open; else lets go of it.
    void keep(std::unique_ptr<PictureSource::State> state);
    // Holds an image until the last deferral scope ends, or lets go of it at once without one.
    void releaseLater(Vips::Image image);
    // Lets go at once of what the deferral scopes hold so far; they stay open.
    void releaseDeferred();

private:
    std::mutex lock_;
    int reuseScopes_ = 0;
    int deferralScopes_ = 0;
    std::unique_ptr<PictureSource::State> kept_;
    std::vector<Vips::Image> images_;
    std::vector<std::unique_ptr<PictureSource::State>> states_;
};

// Lets go of a vips image (and the pipeline behind it) made from `state` when its request's
// DeferredRelease scope ends, or at once without one.
void releaseLater(const PictureSource::State& state, Vips::Image image);

// Whether a picture, with alpha or without, decoded with these options comes brought to 8-bit sRGB
// where its samples are 16-bit (ThumbnailOptions::eightBitSRGB).
inline bool reducesToEightBits(const ThumbnailOptions& options, bool alpha, bool cmyk) {
    return (options.eightBitSRGB && !(alpha && options.alphaKeepsDepth)) || (options.cmykEightBitSRGB && cmyk);
}

// Picture index opened for reading in stored order, or nothing when the loader refuses it.
Vips::Image loadStored(const PictureSource::State& state, std::size_t index);

// The orientation the file asks its picture to be stood by: its metadata's, else the one the
// loader read from the header; 0 when neither says.
std::int64_t storedOrientation(PictureSource::State& state, VipsImage* header);

// A picture loaded in stored order, stood upright when asked by the file's orientation
// (storedOrientation).
Picture uprightByFile(PictureSource::State& state, VipsImage* header, const Picture& picture,
                      const ThumbnailOptions& options);

}  // namespace PlatformImage
