// A picture file or byte string opened for its content type, its property map and its pictures
// at a bounded size: the reading side of the picture layer.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Files {
class BoundedFile;
}

namespace PlatformImage {

enum class SourceError {
    unopenable,   // no such file, not a regular file, or it could not be read
    unknownType,  // the bytes are no picture format we read
};
std::string description(SourceError error);

enum class ThumbnailError {
    noPicture,    // no picture at that index
    tooLarge,     // the stored picture is larger than maxSide / maxPixels
    undecodable,  // the decoder failed
    // The worker decoding it ended otherwise than by running out of memory (killed, out of its
    // processor time): nothing is known of the picture, and no other reader of it is bounded.
    stopped,
    // What it costs is told only by decoding it where the system bounds its memory, and the caller
    // measures it itself (ThumbnailOptions::callerMeasures): nothing was decoded.
    measured,
};
std::string description(ThumbnailError error);

// Stored pictures larger than this are refused before any pixel is decoded: a header can claim
// any size, and formats without reduced decoding would have to read every pixel of it.
constexpr int maxStoredSide = 65535;
constexpr std::int64_t maxStoredPixels = std::int64_t{1} << 31;
// A picture that its loader decodes whole before it gives a row (a GIF, HEIF, AVIF, JPEG XL, WebP
// and the formats ImageMagick reads) is refused when what the library would hold for it, measured
// format by format with its working copies, passes this: the request's 1 GB less what the service
// and the rest of the request hold. At the pixel cap a 16-bit RGBA picture would take 17 GB, from
// a file of a few megabytes. (An interlaced PNG has its own bound: see InterlacedLoader.)
// Where the file cannot decide the cost (it depends on the content, or on boxes that may lie), its
// forecast is a range: a picture whose costliest forecast passes this but whose cheapest fits is
// measured instead, decoded by the installed picture renderer (see setPictureRenderer) where the
// system holds it to the request's gigabyte; without a renderer it is refused.
constexpr std::uint64_t maxWholeDecodeBytes = std::uint64_t{896} << 20;

// Whether every picture of a content type is read at a reduced scale for a fraction of what its
// stored pixels would cost whole, so that its stored size need not be weighed before it is read:
// JPEG alone, which libjpeg's DCT scaling reads at 1/2, 1/4 or 1/8. Other loaders shrink on load
// only some pictures of their type, and their types answer false, their pictures weighed as if
// decoded whole: libwebp scales a lossy WebP as it decodes, holding a few rows, but still decodes
// every stored pixel, and holds a lossless one (or a lossy one's alpha plane) whole; vips reads a
// JPEG 2000 at a reduced resolution level, and a pyramidal TIFF at a smaller page, only as far as
// the file stores such levels.
bool shrinksOnLoad(const std::string& type);

// A turn a caller makes of the picture it is given, once decoded, by an orientation of its own in
// place of the file's: its pixels moved as they are (PictureTransform's turnedKeepingDepth), or
// redrawn in 8 bits first (upright, which redraws it even where the orientation moves nothing).
enum class TurnDepth { kept, eightBits };
struct Turn {
    std::int64_t orientation = 1;
    TurnDepth depth = TurnDepth::kept;
};

// What a caller keeps of the picture it is given once the decoder has let go of its own memory (the
// picture, its copies, an encoder's planes), in bytes a pixel of that picture, by the picture's
// samples: 8 bits without alpha, 8 bits with alpha (a copy laid on a background, an alpha plane
// coded apart), and 16 bits. A picture of float samples keeps what no figure tells: it is counted
// at least at its own samples, and at most at no bound.
struct KeptBytes {
    double perPixel = 0;
    double perAlphaPixel = 0;
    double perDeepPixel = 0;
};

struct ThumbnailOptions {
    int maxPixelSize = 0;        // longest side; 0 or less means the stored size
    bool withTransform = false;  // stand the picture upright by its stored orientation
    // Integer samples deeper than 8 bits come as 8-bit sRGB (as toSRGB8 makes them), reduced as
    // they are decoded: for a caller that writes 8 bits anyway, and a picture too large to be held
    // whole at its own depth.
    bool eightBitSRGB = false;
    // With eightBitSRGB, a picture with alpha keeps its depth: for a caller that lays it on a
    // background at its own depth before it brings it to 8 bits, whose bytes a picture reduced first
    // would change.
    bool alphaKeepsDepth = false;
    // Deep CMYK samples come as 8-bit sRGB (as toSRGB8 makes them, alpha straight), reduced as they
    // are decoded: for a caller that writes the picture untouched as PNG, which takes CMYK only so.
    bool cmykEightBitSRGB = false;
    // What the caller keeps of the picture it is given (none: it keeps nothing past what it uses
    // at once). A caller that keeps its picture holds it from the moment the decoder makes it: the
    // larger of the decode's cost with the picture given and what the caller keeps is held to
    // maxWholeDecodeBytes, so that a road that keeps a picture at full size is held to the same
    // gigabyte as one that shrinks it. `kept` is the most any content makes the caller keep;
    // `keptAtLeast`, where the content decides (an encoder's tokens and references), the least any
    // content does: a picture past the least is refused, one between the two is measured as a
    // decode whose cost its file cannot decide is. None: `kept` is what it keeps, whatever the
    // content.
    KeptBytes kept;
    std::optional<KeptBytes> keptAtLeast;
    // The caller runs the whole of its work where the system bounds its memory when the picture
    // must be measured: thumbnail() then answers `measured` at once, rather than having the
    // picture renderer decode it and hand it back.
    bool callerMeasures = false;
    // The turn the caller makes of the picture once it is given (withTransform is then false). A
    // turn holds the picture and its turned copy at once, as does a turn by the file's orientation
    // (withTransform): for a caller that keeps the picture (`kept` above 0), the two are held to
    // maxWholeDecodeBytes as well.
    std::optional<Turn> turnedAfter;
    // What the caller holds beside the picture it is given, in bytes, for a moment of its own once
    // the decoder has let go and before it makes the copies `kept` counts (a watermark's picture
    // read and drawn beside it): the picture as given and these bytes are held to
    // maxWholeDecodeBytes together.
    std::uint64_t heldBeside = 0;
};

// What reading picture 0 of a source holds, forecast from its header before any pixel is decoded:
// what its loader holds of the whole picture beside the rows it gives (a progressive JPEG's
// coefficients, the whole picture where the loader decodes whole; 0 where it holds rows only), at
// most whatever the content; the bytes a pixel of the picture it gives at its stored size; whether
// uprightRegion may read a rectangle of it, else only thumbnail() reads it, whole; whether that
// picture is turned upright once read (a copy beside it); and whether its samples are float or
// extended colour, tone-mapped once read.
constexpr std::uint64_t refusedReadBytes = std::uint64_t{1} << 48;
struct ReadForecast {
    std::uint64_t loaderBytes = 0;
    std::uint64_t pixelBytes = 0;
    bool regions = false;
    bool turned = false;
    bool floating = false;
};

// A picture written as a JPEG file straight from its source.
struct JpegStreamOptions {
    int maxPixelSize = 0;  // longest side; 0 or less means the stored size
    double quality = 0.92;  // the compression quality from 0 (smallest) to 1 (best)
};

struct StreamedJpeg {
    int width = 0;
    int height = 0;
    // What thumbnail() would let a caller judge the picture by: whether every written pixel equals
    // the first (compared as the 8-bit picture thumbnail() gives, premultiplied), and whether the
    // loader met missing or damaged data.
    bool flat = false;
    bool loaderWarned = false;
};

enum class StreamError {
    notStreamed,  // a picture this road does not take: nothing was written
    failed,       // the pipeline or the write failed part way: what was written is to be thrown away
};

// What the renderer measured of a picture of a document: its size as a picture (its points, or
// an SVG drawing's pixels, at 72 to the inch, rounded), the number of pictures (pages) in the
// document, and the picture's displayed size in points.
struct DocumentFacts {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t count = 1;
    double pointWidth = 0;
    double pointHeight = 0;
};

enum class DocumentFit {
    measure,        // the facts alone
    down,           // as thumbnail() draws: never enlarged
    enlargedPages,  // a page whose long side in whole points is below the size asked is drawn at
                    // it, over opaque white without alpha; any other picture as `down`
};

// A rectangle of a document's picture drawn at its own size (DocumentFacts' width and height), in
// its pixels from its top-left corner.
struct DocumentPart {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct DocumentRequest {
    int descriptor = -1;
    std::string kind;
    std::size_t index = 0;
    int maxPixelSize = 0;  // 0 or less: the picture's own size
    DocumentFit fit = DocumentFit::down;
    // Where given, only this rectangle of the picture at its own size is drawn (maxPixelSize and fit
    // aside): the pixels the whole picture drawn at that size has there.
    std::optional<DocumentPart> part;
};

struct DocumentDrawing {
    DocumentFacts facts;
    std::optional<Picture> picture;  // absent when only measured
    bool enlarged = false;           // drawn as an enlarged page
};

class PictureSource {
public:
    // Opens a file. Reads only its head and its metadata; pixels are decoded on request.
    static Result<PictureSource, SourceError> open(const std::filesystem::path& path);
    // Opens a file already open (the source takes the descriptor over); the extension stands for
    // the name's where the bytes do not tell the type.
    static Result<PictureSource, SourceError> adopt(int descriptor, const std::string& extension);
    // Opens bytes held in memory (copied). The hint, a content type identifier, is used only when
    // the bytes themselves do not say what they are.
    static Result<PictureSource, SourceError> fromBytes(std::span<const std::uint8_t> bytes,
                                                        const std::string& typeHint = {});

    PictureSource(PictureSource&&) noexcept;
    PictureSource& operator=(PictureSource&&) noexcept;
    ~PictureSource();

    // The content type identifier ("public.jpeg"), as the content type table names it.
    const std::string& type() const;
    // The file the source reads, as it was opened and checked (regular, read-only, non-blocking),
    // or -1 for bytes in memory. It lives as long as the source; read it at offsets (pread) only,
    // as its position is the source's.
    int descriptor() const;
    // The number of pictures in the file (pages, frames, images of a HEIF container). A HEIF
    // file's pictures are its top-level images (neither thumbnails, auxiliary nor hidden): picture
    // 0 is the primary image, the others follow in the order of the file's item ids.
    std::size_t count() const;

    // The properties of the file as a whole, as macOS keys them. For HEIF and AVIF files:
    // "Groups", a list of maps, one for each stereo pair entity group of the file whose two
    // views are pictures of the file: "GroupType" "StereoPair", "StereoPairLeftImageIndex" and
    // "StereoPairRightImageIndex" (picture indexes). Empty when there is nothing to say.
    PropertyMap fileProperties() const;

    // The property map of picture index, keyed as macOS keys it: "PixelWidth",
    // "PixelHeight", "Orientation", "DPIWidth", "DPIHeight", "ColorModel", "Depth", "HasAlpha",
    // "ProfileName" at the top and the groups "{Exif}", "{ExifAux}", "{TIFF}", "{GPS}", "{IPTC}".
    // Empty when the index is out of range or nothing could be read.
    PropertyMap properties(std::size_t index) const;

    // thumbnail() in a process whose memory the system bounds (the worker of the installed picture
    // renderer): a picture whose decode's cost its file cannot decide is decoded here when its
    // cheapest forecast fits, and fails where it takes more than the process may hold. (Every
    // thumbnail() is, once boundProcess() was called.)
    Result<Picture, ThumbnailError> thumbnailWithinProcessBound(std::size_t index, const ThumbnailOptions& options) const;

    // Picture index no larger than maxPixelSize on its longest side, never enlarged, decoded at a
    // reduced scale where the format allows. The result keeps the stored bit depth and profile,
    // except a HEIF or AVIF picture whose nclx colour names the PQ or HLG curve: it comes, as the
    // platform delivers such pictures, as extended-range linear-light floats in BT.709 primaries
    // with standard-range reference white (203 cd/m²) at 1, resampled in linear light.
    Result<Picture, ThumbnailError> thumbnail(std::size_t index, const ThumbnailOptions& options) const;

    // Whether thumbnail() would answer `measured` for picture index with these options, from its
    // header alone: a caller that measures the picture's whole work asks before it reads anything
    // else of the file.
    bool mustBeMeasured(std::size_t index, const ThumbnailOptions& options) const;

    // The stored width and height of picture index, from its header alone (no pixel is decoded):
    // what a thumbnail of it would have to read. Nothing for documents, camera raws and pictures
    // whose header does not read.
    std::optional<std::pair<int, int>> storedSize(std::size_t index) const;

    // Picture 0 written as a JPEG file into `descriptor` (open for writing, left open) by one
    // pipeline from the file to the file, in stored order, so that memory follows rows and never
    // holds the picture: the pixels thumbnail() gives with the same size and without a transform,
    // brought to 8 bits as an encoder of pictures brings them, and no metadata but their profile.
    // Taken only where that pipeline gives those pixels: 8 or 16-bit integer pictures of vips'
    // loaders (not camera raws, documents, pictures on a high-dynamic-range curve, files read by
    // name, nor coded ones), whose stored orientation needs no turn, and JPEGs that libjpeg scales
    // down only when the scale divides their sides; notStreamed for any other.
    Result<StreamedJpeg, StreamError> writeJpeg(const JpegStreamOptions& options, int descriptor) const;

    // The pixels of a rectangle of picture 0 at its stored size, upright by its stored orientation
    // (x, y, width and height in the upright picture's pixels, from its top-left corner): the
    // pixels thumbnail() gives at the stored size with withTransform there, read by one pipeline
    // that holds the rectangle and the rows its loader reads at once, never the whole picture where
    // the loader gives rows. Taken where that pipeline gives those pixels (as writeJpeg's), and
    // where the picture may be decoded here at all; nothing for any other, for a rectangle not
    // inside the picture, and where the loader failed or met missing or damaged data.
    std::optional<Picture> uprightRegion(int x, int y, int width, int height) const;
    // What reading picture 0 holds (ReadForecast), at its stored size; a picture that may not be
    // decoded at all (past the caps on its size, its coefficients or what its loader holds) holds
    // refusedReadBytes. Nothing where its header does not read, or it is no picture vips' loaders
    // read (a document, a camera raw).
    std::optional<ReadForecast> readForecast() const;

    // The opened file the source reads; none for bytes.
    const Files::BoundedFile* file() const;

    // The XMP packet stored with the first picture, as the file holds it; empty when it has none.
    std::vector<std::uint8_t> xmpPacket() const;

    // Whether the loader met missing or damaged data while making the last thumbnail (it fills
    // what it could not decode, often with gray, and goes on).
    bool loaderWarned() const;
    // The bytes the image data inflates to up to where the last thumbnail stopped reading, when it
    // was made from the first part of that data alone (an interlaced PNG's early passes); nothing
    // when it read the picture whole. A test of the file for a cut need look no further.
    std::optional<std::uint64_t> imageDataRead() const;

    // Whether the source is a document that the installed document renderer measures and draws:
    // then thumbnail() learns the facts of picture 0 in the same job, and properties() and
    // count() after it ask for nothing more.
    bool isDocument() const;
    // Picture index of such a document measured and drawn as `fit` says, in one job of the
    // renderer. Fails with undecodable for a source that is no such document.
    Result<DocumentDrawing, ThumbnailError> drawDocument(std::size_t index, int maxPixelSize, DocumentFit fit) const;
    // The rectangle `part` alone of picture index of such a document drawn at its own size, in one job
    // of the renderer (DocumentRequest::part). Fails as drawDocument does, and with undecodable for a
    // part that leaves the picture.
    Result<DocumentDrawing, ThumbnailError> drawDocumentPart(std::size_t index, DocumentPart part) const;

    // What the source holds, shared with the loaders of the picture layer and opaque elsewhere.
    struct State;

private:
    static Result<PictureSource, SourceError> openFile(std::unique_ptr<State> state, const std::string& extension);
    Result<Picture, ThumbnailError> makeThumbnail(std::size_t index, const ThumbnailOptions& options,
                                                  bool processBound) const;
    Result<Picture, ThumbnailError> measured(std::size_t index, const ThumbnailOptions& options) const;
    explicit PictureSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What one request's picture work keeps between its steps: the source kept for reuse and what is
// let go of once the answer is out. The request's scopes below hold it, and so does every source
// opened while one of them is open on the thread, so a source closed or a pipeline let go of on
// another thread still reaches the request it belongs to. Opaque outside the picture layer.
class PictureContext;

// While one lives, a source opened by path on its thread is kept when it closes (one at a time),
// and the next open of the same path takes it back when the file is unchanged (the same device,
// inode, size and change times), instead of reading its header again. The roads of one request
// open a file several times; a source is never kept past the scope, so a later request reads the
// file afresh. Documents and camera raws are never kept. Work of the same request on another
// thread opens its own scope with the request's context() and shares what is kept.
class SourceReuse {
public:
    SourceReuse();
    explicit SourceReuse(std::shared_ptr<PictureContext> request);
    ~SourceReuse();
    SourceReuse(const SourceReuse&) = delete;
    SourceReuse& operator=(const SourceReuse&) = delete;
    const std::shared_ptr<PictureContext>& context() const { return context_; }

private:
    std::shared_ptr<PictureContext> context_;
    PictureContext* previous_;  // the context current on the thread before this scope
};

// While one lives, what the picture layer lets go of once a thumbnail is made from a source
// opened on its thread (the decoder's pipeline with the whole decoded picture some formats hold,
// and the sources kept for reuse) is let go of when it ends instead of at once, on whichever
// thread that work ran. A program that writes its answer before the scope ends keeps that work
// out of the answer's way; nothing is held past the scope.
class DeferredRelease {
public:
    DeferredRelease();
    explicit DeferredRelease(std::shared_ptr<PictureContext> request);
    ~DeferredRelease();
    DeferredRelease(const DeferredRelease&) = delete;
    DeferredRelease& operator=(const DeferredRelease&) = delete;
    const std::shared_ptr<PictureContext>& context() const { return context_; }

private:
    std::shared_ptr<PictureContext> context_;
    PictureContext* previous_;  // the context current on the thread before this scope
};

// Lets go at once of what the request whose scopes are open on the calling thread has deferred so
// far. Work that decodes several pictures for one answer calls it between them: a pipeline held
// to the end of the request would otherwise stay beside the next one (for JPEG XL, HEIC and AVIF
// a whole decoded picture each).
void releaseDeferred();

// The pictures of document formats (PDF, Illustrator, SVG) are drawn by third-party renderers with
// no bound of time or memory: a page can fan out forms without end. A program that can run them
// where a runaway page is killed names the renderer here; without one they are read and drawn in
// this process. With one, this process never parses a document: the renderer measures it and draws
// it from one reading, given the open file (never its name), the kind of document ("pdf" or
// "svg"), the picture index, the long side asked and how to fit it.

using DocumentRenderer = std::function<Result<DocumentDrawing, ThumbnailError>(const DocumentRequest&)>;
void setDocumentRenderer(DocumentRenderer renderer);
// A picture whose decode's cost its file cannot decide, and whose costliest forecast passes
// maxWholeDecodeBytes where its cheapest fits (a lossless or modular JPEG XL, a GIF of several
// frames, a HEIF picture whose configuration is missing or disagrees with its stream), is measured:
// a program that can decode it where the system bounds the decode's memory names the renderer
// here. It is given the open file (never its name), the extension that stands for the name's, the
// picture index and the thumbnail's options, and decodes it with thumbnailWithinProcessBound();
// it answers tooLarge only when that decode ran out of memory. Without one such pictures are refused
// (tooLarge), as their costliest forecast says.
struct PictureRequest {
    int descriptor = -1;
    std::string extension;
    std::size_t index = 0;
    ThumbnailOptions options;
};

struct RenderedPicture {
    Picture picture;
    // What the source answers after thumbnail() had it decoded the picture itself.
    bool loaderWarned = false;
    std::optional<std::uint64_t> imageDataRead;
};

using PictureRenderer = std::function<Result<RenderedPicture, ThumbnailError>(const PictureRequest&)>;
void setPictureRenderer(PictureRenderer renderer);

// Says that the system bounds this process's memory from now on (a worker running a job whose every
// step is measured): every picture that would be measured is decoded here, as
// thumbnailWithinProcessBound() decodes it.
void boundProcess();

// The property map of a document's picture, as the renderer measured it.
PropertyMap documentProperties(const DocumentFacts& facts);
// Whether files of a content type are drawn by a document renderer.
bool isDocument(const std::string& identifier);

// The first picture of bytes held in memory (a catalog thumbnail, a watermark), no larger than
// maxPixelSize and stood upright by its stored orientation. Fails with noPicture when the bytes
// are no picture format that can be read.
Result<Picture, ThumbnailError> pictureFromBytes(std::span<const std::uint8_t> bytes, int maxPixelSize,
                                                 const std::string& typeHint = {});

// Whether a JPEG, PNG, WebP or TIFF file held in memory holds together: every segment, chunk and
// offset of its container within its bytes, walked as the metadata reader walks them. False for a
// file that does not and for other formats. A metadata writer that trusts those lengths is handed
// only files that pass.
bool containerHoldsTogether(std::span<const std::uint8_t> bytes);

}  // namespace PlatformImage
