#include "Platform/Image/Affordability.hpp"

#include "Platform/Image/InterlacedLoader.hpp"
#include "Platform/Image/JxlCoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace PlatformImage {

namespace {

// libjpeg holds the coefficients of a whole progressive JPEG (128 bytes a block) at the size its
// header claims. Past this many blocks a JPEG must show it can fill them: a Huffman-coded scan
// spends at least one bit on every block, so a file of n bytes holds at most 8n of them.
constexpr std::uint64_t blocksNeedingData = std::uint64_t{1} << 21;
// A progressive JPEG is refused past this much coefficient memory, whatever its data.
constexpr std::uint64_t maxCoefficientBytes = std::uint64_t{768} << 20;

bool isAffordable(std::int64_t width, std::int64_t height) {
    return width <= maxStoredSide && height <= maxStoredSide && width * height <= maxStoredPixels;
}

bool isAffordable(const MetadataBlocks::JpegFrame& frame, std::uint64_t length) {
    if (frame.blocks > blocksNeedingData && !frame.isArithmetic() && frame.blocks / 8 > length) return false;
    return !frame.isProgressive() || frame.blocks <= maxCoefficientBytes / 128;
}

// How a WebP file's picture is coded, from its first bytes: lossless or lossy, and for a lossless
// one how many pixels each 32-bit word of its decoded picture packs (a palette of at most 2, 4 or
// 16 colours, given first, packs 8, 4 or 2; any other picture 1).
struct WebPCoding {
    bool lossless = true;
    int packing = 1;
    bool alpha = false;  // a lossy picture's alpha plane, which libwebp holds whole
};

WebPCoding webpCoding(const PictureSource::State& state) {
    WebPCoding coding;
    const Files::ByteSource source = state.reader();
    const std::uint64_t length = state.length();
    std::uint8_t head[32] = {};
    // The chunks after the RIFF header, up to the picture's ("VP8X" and metadata chunks first).
    std::uint64_t at = 12;
    for (int chunks = 0; chunks < 64 && at + 8 <= length; ++chunks) {
        if (source.readInto(at, head, 8) != 8) return coding;
        const std::string_view type(reinterpret_cast<const char*>(head), 4);
        const std::uint64_t size = head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint64_t>(head[7]) << 24;
        if (type == "ALPH") coding.alpha = true;
        if (type == "VP8 ") return {false, 1, coding.alpha};
        if (type == "VP8L") {
            // The signature byte, 14 + 14 bits of size, the alpha bit and 3 of version, then the
            // transforms, each a present bit and 2 bits of kind: the colour-indexing transform
            // (kind 3) gives its table's size in 8 bits.
            if (source.readInto(at + 8, head, 8) != 8 || head[0] != 0x2F) return coding;
            std::uint64_t bits = 0;
            for (int i = 7; i >= 1; --i) bits = bits << 8 | head[i];
            bits >>= 32;  // past the size, alpha and version
            if ((bits & 1) == 0 || ((bits >> 1) & 3) != 3) return coding;
            const int colours = static_cast<int>((bits >> 3) & 0xFF) + 1;
            coding.packing = colours <= 2 ? 8 : colours <= 4 ? 4 : colours <= 16 ? 2 : 1;
            return coding;
        }
        at += 8 + size + (size & 1);
    }
    return coding;
}

// What decides a whole decode's cost beyond the header vips reads, read from the file itself: how
// a WebP or JPEG XL picture is coded, how a HEIF picture is sampled, how a JPEG is scanned.
struct FileFacts {
    std::optional<WebPCoding> webp;
    std::optional<JxlCoding::Coding> jxl;
    std::optional<HeifBoxes::Sampling> heif;
    std::optional<MetadataBlocks::JpegFrame> jpeg;
};

// Four times the planes a pixel of a HEIF picture's decoded planes holds, in samples: luma, chroma
// as sampled, and an alpha plane coded as a picture of its own.
std::uint64_t heifPlaneQuarters(HeifBoxes::Sampling::Chroma chroma, bool alpha) {
    using Chroma = HeifBoxes::Sampling::Chroma;
    const std::uint64_t chromaQuarters = chroma == Chroma::monochrome ? 0 : chroma == Chroma::quarter ? 2 : chroma == Chroma::half ? 4 : 8;
    return 4 + chromaQuarters + (alpha ? 4 : 0);
}

DecodeForecast certainly(std::uint64_t bytes) { return {bytes, bytes}; }

// The bytes of a picture's header as its loader reads it at `target` on its longer side (0 for
// its stored size), with what its file tells of its coding.
//
// The figures are peaks of one service process per request above its own memory (in MiB a million
// pixels, as bytes a pixel below), on the costliest
// of the roads that decode a picture whole (a thumbnail at 512, an export at 2048, analysis, prints
// and signatures), measured on pictures of each kind at two or more sizes, with a margin. Analysis
// adds about 150 MB of its own work at 4096 pixels whatever the picture, which the request's
// gigabyte less maxWholeDecodeBytes leaves room for.
//
// Where the file cannot decide the cost, the forecast runs from the cheapest content of the kind to
// the costliest; a decode between them is measured (see affordability()).
DecodeForecast decodeBytes(VipsImage* header, int target, const FileFacts& facts) {
    const char* named = nullptr;
    if (vips_image_get_string(header, "vips-loader", &named) || !named) {
        vips_error_clear();
        return {};
    }
    const std::string_view loader(named);
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(vips_image_get_width(header), 0));
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(vips_image_get_height(header), 0));
    const std::uint64_t pixels = width * height;
    const std::uint64_t bands = static_cast<std::uint64_t>(std::max(vips_image_get_bands(header), 1));
    const std::uint64_t sampleBytes = vips_format_sizeof(vips_image_get_format(header));
    const std::uint64_t samples = pixels * bands;
    if (loader.starts_with("jpegload")) {
        // libjpeg reads every scan of a progressive JPEG into its coefficients, 64 samples of 2
        // bytes a block of each component, before it gives a row, at any scale it is read at.
        const bool progressive = facts.jpeg && facts.jpeg->isProgressive();
        return certainly(progressive ? facts.jpeg->blocks * 128 : 0);
    }
    if (loader.starts_with("pngload")) {
        // libpng gives the rows of an interlaced PNG only once its last pass is read.
        int interlaced = 0;
        const bool whole = vips_image_get_typeof(header, "interlaced") && !vips_image_get_int(header, "interlaced", &interlaced) &&
                           interlaced != 0;
        vips_error_clear();
        return certainly(whole ? samples * sampleBytes : 0);
    }
    if (loader.starts_with("gifload")) {
        // libnsgif's RGBA frame of the whole screen and the picture vips makes of it: 6 to 9 bytes
        // a pixel. A GIF of several frames may also keep the frame before for its disposal and the
        // file's bytes: up to 18 to 20 (measured at 7 to 49 megapixels), as little as one frame's
        // 9 when its frames dispose of nothing (two frames of 46 megapixels: 12.6).
        const int pages = vips_image_get_typeof(header, VIPS_META_N_PAGES) ? vips_image_get_n_pages(header) : 1;
        return {pixels * 9, pixels * (pages > 1 ? 21 : 9)};
    }
    if (loader.starts_with("heifload")) {
        // The decoder's planes, libheif's copy of them and the interleaved picture it converts them
        // to (8-bit 4:2:0 RGB: 1.5 + 1.5 + 3 bytes a pixel; samples past 8 bits take two bytes),
        // and 2.5 or 3.5 bytes a pixel of the loader's and the roads' copies. Measured on single
        // pictures: 6.0 to 7.7 bytes a pixel of 8-bit 4:2:0 HEIC and AVIF, 8.5 of 8-bit 4:4:4,
        // 12.6 of 10-bit 4:2:0. A grid decodes each tile into planes of the whole picture: no more.
        // A picture whose own configuration is missing, or disagrees with its stream, may decode as
        // anything from what it states (monochrome when it states nothing) to 4:4:4 at 16 bits.
        using Chroma = HeifBoxes::Sampling::Chroma;
        const bool alpha = bands == 2 || bands == 4;
        auto bytes = [&](Chroma chroma, std::uint64_t sample) {
            const std::uint64_t quarters = heifPlaneQuarters(chroma, alpha);
            return pixels * (2 * sample * (quarters / 2 + bands) + 3 + 2 * sample) / 2;
        };
        if (facts.heif && facts.heif->certain) return certainly(bytes(facts.heif->chroma, sampleBytes));
        return {bytes(facts.heif ? facts.heif->chroma : Chroma::monochrome, sampleBytes), bytes(Chroma::full, 2)};
    }
    if (loader.starts_with("jxlload")) {
        // libjxl's working planes and the picture it writes, for three samples a pixel at least. A
        // picture on the VarDCT road is decoded from its transform in float planes: 5.7 to 6.4
        // bytes a pixel of 8-bit RGB, 19.5 to 21.8 of 16-bit. The modular road keeps 32-bit planes
        // of every channel whole, except where a palette or a predictor's context stands for them:
        // 3 to 14.8 bytes a pixel of lossless 8-bit RGB (a smooth photo of 49 to 60 megapixels 4.6
        // to 7.2), lossy XYB about 19, 23 to 30 of lossless 16-bit; analysis decodes it twice, the
        // first time at up to 4096 pixels, and held 24.7 of 8-bit noise at 12 megapixels. A
        // recompressed JPEG takes the VarDCT road, but libjxl decodes pixels without reading the
        // reconstruction box that tells it, so a box put on any other file would pass for one: it
        // is counted from the VarDCT road's cost to the modular road's. XYB may take either, and samples in
        // the picture's own colour space (lossless, or lossy on either road) cost anything from a
        // lossless photo's least to the modular road's most, as does a file whose coding cannot be
        // read.
        const std::uint64_t counted = pixels * std::max<std::uint64_t>(bands, 3);
        const std::uint64_t varDct = sampleBytes == 1 ? counted * 7 / 3 : counted * 23 / 3;
        const std::uint64_t modular = sampleBytes == 1 ? counted * 20 / 3 : counted * 32 / 3;
        const std::uint64_t leastLossless = sampleBytes == 1 ? counted : counted * 2;
        if (!facts.jxl) return {leastLossless, modular};
        switch (*facts.jxl) {
        case JxlCoding::Coding::recompressed: return {varDct, modular};
        case JxlCoding::Coding::xyb: return {varDct, modular};
        case JxlCoding::Coding::original: return {leastLossless, modular};
        }
        return {leastLossless, modular};
    }
    if (loader.starts_with("webpload")) {
        // vips has libwebp decode straight to the scale asked for: the picture it gives is the
        // target's size, and costs about 10 bytes a pixel with its copies. A lossless picture is
        // first decoded whole into 32-bit words (5 bytes a pixel with its caches), packed by its
        // palette; that is the cost of any WebP whose coding is not known.
        const std::uint64_t longer = std::max(width, height);
        std::uint64_t given = pixels;
        if (target > 0 && static_cast<std::uint64_t>(target) < longer) {
            const double scale = static_cast<double>(target) / static_cast<double>(longer);
            given = static_cast<std::uint64_t>(std::ceil(width * scale) + 1) * static_cast<std::uint64_t>(std::ceil(height * scale) + 1);
        }
        const WebPCoding known = facts.webp.value_or(WebPCoding{});
        const std::uint64_t words = known.lossless ? (width + known.packing - 1) / known.packing * height * 5 : 0;
        return certainly(given * 10 + words + (known.alpha ? pixels * 2 : 0));
    }
    // ImageMagick's pixel cache: four 16-bit samples a pixel.
    if (loader.starts_with("magick")) return certainly(pixels * 8);
    return {};
}

// What a caller that keeps the picture it is given holds of it (ThumbnailOptions' kept bytes), for
// the picture at `target` on its longer side: `given`, what the picture adds to the decode's own
// peak (the loader makes it while its decoder still holds its own memory) past the picture at 2048
// that decodeBytes' figures were measured with an export keeping, and `after`, what the caller
// holds of the whole picture once the decoder has let go (the picture and what its encoder holds),
// at least and at most. Nothing for a caller that keeps nothing (the roads that shrink the
// picture, whose figures were measured as they are).
struct Kept {
    std::uint64_t given = 0;
    std::uint64_t leastAfter = 0;
    std::uint64_t mostAfter = 0;
};

// The pixels of the picture at `edge` on its longer side (0: its stored size).
double pixelsAt(VipsImage* header, double edge) {
    const double width = std::max(vips_image_get_width(header), 0), height = std::max(vips_image_get_height(header), 0);
    const double longer = std::max(width, height);
    const double scale = edge > 0 && edge < longer ? edge / longer : 1;
    return std::ceil(width * scale) * std::ceil(height * scale);
}

// The bytes a pixel of the picture as the loader gives it: 16-bit samples brought to 8-bit sRGB
// (three samples, and alpha) when the options ask.
double givenBytesPerPixel(VipsImage* header, const ThumbnailOptions& options) {
    const VipsBandFormat format = vips_image_get_format(header);
    const bool alpha = vips_image_hasalpha(header) != 0;
    const bool cmyk = vips_image_get_interpretation(header) == VIPS_INTERPRETATION_CMYK;
    if (format == VIPS_FORMAT_USHORT && reducesToEightBits(options, alpha, cmyk)) return alpha ? 4 : 3;
    return static_cast<double>(std::max(vips_image_get_bands(header), 1) * vips_format_sizeof(format));
}

Kept keptBytes(VipsImage* header, int target, const ThumbnailOptions& options) {
    const VipsBandFormat format = vips_image_get_format(header);
    const bool alpha = vips_image_hasalpha(header) != 0;
    const bool cmyk = vips_image_get_interpretation(header) == VIPS_INTERPRETATION_CMYK;
    const bool reduced = format == VIPS_FORMAT_USHORT && reducesToEightBits(options, alpha, cmyk);
    const bool deep = !reduced && vips_format_sizeof(format) > 1;
    const bool floating = vips_band_format_isfloat(format) || vips_band_format_iscomplex(format);
    const auto perPixel = [&](const KeptBytes& figures) {
        return deep ? figures.perDeepPixel : alpha ? figures.perAlphaPixel : figures.perPixel;
    };
    const double most = perPixel(options.kept);
    if (!(most > 0)) return {};
    const double givenBytes = givenBytesPerPixel(header, options);
    // Float samples are kept at their own size at least; what their copies and conversions hold
    // beside them no figure tells.
    double least = options.keptAtLeast ? perPixel(*options.keptAtLeast) : most;
    if (floating) least = std::max(least, givenBytes);
    const double measuredEdge = 2048;
    const double given = pixelsAt(header, target),
                 measured = pixelsAt(header, target > 0 ? std::min<double>(target, measuredEdge) : measuredEdge);
    return {static_cast<std::uint64_t>(std::max(given - measured, 0.0) * givenBytes),
            static_cast<std::uint64_t>(given * least),
            floating ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(given * most)};
}

// What a TIFF's loader and the pipeline over it hold of rows of the picture's width beside the
// picture they give, as they read it: the strips libtiff reads and the rows of the pipeline's caches
// and workers. Measured on 16-bit CMYK pictures 12500 pixels wide, stored in strips of 16 to 512
// rows: 630 to 1,110 rows where the deep loader reads the picture whole at its stored size and keeps
// its samples (two workers, nothing read ahead; one deflated strip of 7,000 rows, which vips reads in
// parts, 600); 1,420 to 1,890 where it is read ahead, resampled or brought to 8 bits, for eight
// workers. Nothing for another loader.
std::uint64_t tiffRowsBytes(VipsImage* header, int target, const ThumbnailOptions& options) {
    const char* loader = nullptr;
    if (vips_image_get_string(header, "vips-loader", &loader) || !loader || !std::string_view(loader).starts_with("tiffload")) {
        vips_error_clear();
        return 0;
    }
    const int width = vips_image_get_width(header), height = vips_image_get_height(header);
    const VipsBandFormat format = vips_image_get_format(header);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(std::max(width, 0)) *
                                   static_cast<std::uint64_t>(std::max(vips_image_get_bands(header), 1)) *
                                   vips_format_sizeof(format);
    const bool deep = format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE;
    const bool cmyk = vips_image_get_interpretation(header) == VIPS_INTERPRETATION_CMYK;
    const bool reduced = format == VIPS_FORMAT_USHORT && reducesToEightBits(options, vips_image_hasalpha(header) != 0, cmyk);
    const bool copied = deep && !reduced && (target <= 0 || target >= std::max(width, height));
    return rowBytes * (copied ? 1280 : 2304);
}

bool isTurn(std::int64_t orientation) { return orientation >= 2 && orientation <= 8; }

// Whether turning the picture a caller keeps fits maxWholeDecodeBytes: the turn holds the picture as
// given and its turned copy at once, at the picture's own bytes a pixel; a turn redrawn in 8 bits
// holds the picture, its redraw (three samples, or four with alpha) and, where it turns, the
// redraw's turned copy. The picture is let go of once turned, before the caller's encoder holds
// anything, and the decoder has let go before it (what a loader that turns it holds of its decode
// is given up before the copy is made): the turn is a moment of its own. A caller that keeps
// nothing turns the picture at most at its edge, as the figures of its road were measured. The
// file's orientation, which some formats give only after a walk of their metadata, is read only
// where a turn could pass the bound.
bool turnFits(PictureSource::State& state, VipsImage* header, int target, const ThumbnailOptions& options) {
    const KeptBytes& kept = options.kept;
    if (!(kept.perPixel > 0 || kept.perAlphaPixel > 0 || kept.perDeepPixel > 0)) return true;
    if (!options.turnedAfter && !options.withTransform) return true;
    const double pixels = pixelsAt(header, target);
    const double given = givenBytesPerPixel(header, options);
    const auto fits = [&](double bytesPerPixel) { return pixels * bytesPerPixel <= static_cast<double>(maxWholeDecodeBytes); };
    if (const std::optional<Turn>& turn = options.turnedAfter) {
        if (turn->depth == TurnDepth::kept) return !isTurn(turn->orientation) || fits(2 * given);
        const double redrawn = vips_image_hasalpha(header) ? 4 : 3;
        return fits(given + redrawn + (isTurn(turn->orientation) ? redrawn : 0));
    }
    // vips turns the pictures it gives by the orientation it read, the other loaders by the file's
    // metadata first: either that turns it counts.
    if (fits(2 * given)) return true;
    int loaders = 1;
    if (vips_image_get_typeof(header, VIPS_META_ORIENTATION) && vips_image_get_int(header, VIPS_META_ORIENTATION, &loaders))
        vips_error_clear();
    return !isTurn(storedOrientation(state, header)) && !isTurn(loaders);
}

}  // namespace

std::uint64_t wholeDecodeBytes(VipsImage* header, int target) { return decodeBytes(header, target, {}).costliest; }

DecodeForecast decodeForecast(PictureSource::State& state, VipsImage* header, int target, std::size_t index) {
    FileFacts facts;
    if (state.type == "org.webmproject.webp") facts.webp = webpCoding(state);
    if (state.type == "public.jpeg-xl")
        if (auto read = JxlCoding::read(state.reader())) facts.jxl = read->coding;
    facts.heif = state.heifSampling(index);
    facts.jpeg = state.jpegFrame;
    return decodeBytes(header, target, facts);
}

Affordability affordability(PictureSource::State& state, VipsImage* header, int target, std::size_t index,
                            const ThumbnailOptions& kept) {
    if (!isAffordable(vips_image_get_width(header), vips_image_get_height(header))) return Affordability::refused;
    if (state.jpegFrame && !isAffordable(*state.jpegFrame, state.length())) return Affordability::refused;
    // What the caller holds beside the picture it is given, for a moment of its own, is held with
    // that picture alone.
    if (kept.heldBeside > 0 &&
        pixelsAt(header, target) * givenBytesPerPixel(header, kept) + static_cast<double>(kept.heldBeside) >
            static_cast<double>(maxWholeDecodeBytes))
        return Affordability::refused;
    if (InterlacedLoader::readsEarlyPasses(header)) return Affordability::here;
    const DecodeForecast forecast = decodeForecast(state, header, target, index);
    // The decode's peak, with the picture it gives, and what the caller keeps once the decoder has
    // let go are never held together: the larger of the two counts. (A loader that reads rows
    // holds nothing of its own beside the picture.) A picture that the picture worker decodes is
    // held there, apart from what this process keeps after the worker is done. What no content can
    // keep below refuses it; what some content could keep above has it measured.
    const Kept beside = keptBytes(header, target, kept);
    const auto peak = [&beside](std::uint64_t decoder) { return decoder > 0 ? decoder + beside.given : 0; };
    // A caller that keeps the picture holds it whole beside the rows its TIFF loader reads it in.
    const bool rowsFit = beside.mostAfter == 0 ||
                         pixelsAt(header, target) * givenBytesPerPixel(header, kept) +
                                 static_cast<double>(tiffRowsBytes(header, target, kept)) <=
                             static_cast<double>(maxWholeDecodeBytes);
    if (beside.leastAfter > maxWholeDecodeBytes || peak(forecast.cheapest) > maxWholeDecodeBytes || !rowsFit ||
        !turnFits(state, header, target, kept))
        return Affordability::refused;
    if (beside.mostAfter <= maxWholeDecodeBytes && peak(forecast.costliest) <= maxWholeDecodeBytes) return Affordability::here;
    return Affordability::measured;
}

bool isAffordable(PictureSource::State& state, VipsImage* header, int target, std::size_t index,
                  const ThumbnailOptions& kept) {
    return affordability(state, header, target, index, kept) == Affordability::here;
}

}  // namespace PlatformImage
