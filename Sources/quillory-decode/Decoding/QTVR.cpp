/*
 * Reads QuickTime VR panorama movies for their properties and poster. movieHeader locates the
 * movie atom, inflating a zlib-compressed header into its own byte source when there is one;
 * sniffed classifies the movie from its track handlers and controller type. readWith follows the
 * scene track to the default node, from there to the panorama track and its pdat description, and
 * then to the JPEG picture track, whose tiles nodePictures assembles. properties and geometry turn
 * a Panorama into a property map or poster geometry, and poster renders and scales that geometry.
 * The thread-local lastInflated carries a header inflated by sniff(path) to the next read(path) on
 * the same thread, and read always clears it.
 */
#include "Decoding/QTVR.hpp"

#include "Decoding/MovieDecoder.hpp"
#include "Platform/Compression/Compression.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <set>

namespace QTVR {

using AtomReader::Atom;
using AtomReader::ByteSource;
using AtomReader::Track;

namespace {

QTVRError malformed(std::string detail) { return QTVRError{QTVRError::Kind::malformed, std::move(detail)}; }
QTVRError refused(QTVRError::Kind kind) { return QTVRError{kind, {}}; }
// A failure of the tile decoding or poster drawing, carried whole so that description can report
// it.
QTVRError decodeFailed(DecodeError error) {
    QTVRError failure{QTVRError::Kind::decodeFailed, {}};
    failure.decodeError = error;
    return failure;
}

// A movie is read through its atoms, never whole; the file may be as large as movies get.
constexpr std::uint64_t maxMovieFile = std::uint64_t{1} << 40;
// The most samples built for each track the reader needs (scene, panorama and picture tracks).
constexpr std::size_t maxSamples = AtomReader::maxSamplesPerTrack;
// Scene-track samples looked through for the default node, and the largest node sample read.
constexpr std::size_t maxSceneSamples = 4096;
// The most bytes read of any one node or panorama sample; a longer sample is cut, and atoms past
// that point are not seen.
constexpr std::int64_t maxNodeSample = 1 << 20;
// Seconds from 1904-01-01 to 1970-01-01, and from 1970 to the last second of the year 9999.
constexpr double macEpoch = 2'082'844'800;
// Creation times beyond this after the Unix epoch have no calendar date and are dropped.
constexpr double lastCalendarSecond = 253'402'300'799;

// A compressed movie header inflated by sniff, kept for the read that follows it in the same
// request, so that a header of up to maxMovieHeader is inflated once. It is kept for one file at
// a time and one thread, and used only by the read of the same file, unchanged since.
struct InflatedHeader {
    // Identifies the file the header came from, so that a different file at the same path is not
    // read with it.
    Files::FileIdentity file;
    MovieHeader header;
};
// Each thread keeps its own header, so concurrent requests on different threads do not share one.
thread_local std::optional<InflatedHeader> lastInflated;

// The atom container of a sample: its bytes read from the file (cut at `cap`), atoms from 12 on.
AtomContainer::Leaf sampleContainer(const ByteSource& file, const AtomReader::Sample& sample) {
    // A negative offset or an empty sample gives an empty container rather than a read.
    if (sample.offset < 0 || sample.size < 1) return {};
    auto bytes = file.read(static_cast<std::uint64_t>(sample.offset),
                           static_cast<std::size_t>(std::min(sample.size, maxNodeSample)));
    return AtomContainer::root(bytes, 12);
}

std::uint32_t u32(std::span<const std::uint8_t> data, std::size_t at) {
    // Bytes past the end of the data read as 0.
    return static_cast<std::uint32_t>(unsignedAt(data, at, 4, ByteOrder::big).value_or(0));
}

double finiteFloat(std::span<const std::uint8_t> data, std::size_t at) {
    // The four big-endian bytes are taken as an IEEE single-precision float; infinity and NaN
    // become 0.
    const double value = std::bit_cast<float>(u32(data, at));
    return std::isfinite(value) ? value : 0;
}

double finite(double value) { return std::isfinite(value) ? value : 0; }

// Every one of the nine view fields that is not finite becomes 0.
View cleaned(View view) {
    for (double* value : {&view.minPan, &view.maxPan, &view.minTilt, &view.maxTilt, &view.minFOV, &view.maxFOV,
                          &view.defaultPan, &view.defaultTilt, &view.defaultFOV})
        *value = finite(*value);
    return view;
}

std::vector<Track> tracksOf(const ByteSource& source, const Atom& moov) {
    // Only direct trak children of the movie atom count, in file order, and their sample tables
    // are not built here.
    std::vector<Track> tracks;
    for (const Atom& atom : AtomReader::children(source, moov.begin, moov.end))
        if (atom.type == "trak") tracks.push_back(Track::read(source, atom));
    return tracks;
}

const Track* trackWithID(const std::vector<Track>& tracks, std::uint32_t id) {
    // The first track with a matching ID wins, as does the first with a matching handler below.
    for (const Track& track : tracks)
        if (track.id == id) return &track;
    return nullptr;
}

const Track* trackWithHandler(const std::vector<Track>& tracks, const std::string& handler) {
    for (const Track& track : tracks)
        if (track.handler == handler) return &track;
    return nullptr;
}

QTVRError descriptionFault(Track::DescriptionFault fault) {
    switch (fault) {
    case Track::DescriptionFault::missing: return malformed("a track has no sample description");
    case Track::DescriptionFault::cutShort: return malformed("a sample description is cut short");
    }
    // Covers a fault value outside the two named kinds.
    return malformed("a track has no sample description");
}

// Rounds to four decimal places, so 12.345678 becomes 12.3457; a product that overflows gives 0.
double rounded4(double value) { return finite(std::round(value * 10000) / 10000); }

// Seconds east of UTC of the process's time zone at that moment.
std::int64_t localOffset(double secondsSince1970) {
    const std::time_t moment = static_cast<std::time_t>(secondsSince1970);
    std::tm local{};
    // If the local time cannot be computed, the offset is taken as 0.
    if (!localtime_r(&moment, &local)) return 0;
    return local.tm_gmtoff;
}

}  // namespace

std::string QTVRError::description() const {
    switch (kind) {
    case Kind::unsupportedTiles: return "QuickTime VR panoramas with " + detail + " tiles are not supported";
    case Kind::malformed: return "the QuickTime VR panorama is damaged: " + detail;
    case Kind::tileUndecodable:
        // Tiles are counted from zero internally and shown from one.
        return "tile " + std::to_string(tile + 1) + " of the QuickTime VR panorama could not be decoded";
    case Kind::objectMovie: return "QuickTime VR object movies are not supported";
    case Kind::version1: return "QuickTime VR 1.0 panoramas are not supported";
    case Kind::externalData: return "the panorama's pictures are stored in another file";
    case Kind::unreadableMovieHeader: return "the movie's compressed header could not be read";
    case Kind::decodeFailed: return ::description(decodeError);
    }
    return {};
}

// Every kind other than cube is named cylinder.
std::string name(Kind kind) { return kind == Kind::cube ? "cube" : "cylinder"; }

std::optional<std::vector<std::uint8_t>> inflateZlib(std::span<const std::uint8_t> data, std::uint32_t expected) {
    // The low nibble of the first byte must name deflate (8); the two-byte zlib header is skipped
    // and the rest inflated raw.
    if (data.size() <= 2 || (data[0] & 0x0F) != 8) return std::nullopt;
    auto inflated = PlatformCompression::inflateRaw(data.subspan(2), expected);
    // Anything other than exactly the expected length is refused.
    if (!inflated || inflated->size() != expected) return std::nullopt;
    return inflated;
}

// With no compressed header, the result points into the caller's own source, so it is valid only
// while that source lives.
Result<MovieHeader, QTVRError> movieHeader(const ByteSource& file) {
    auto moov = AtomReader::child(file, "moov", 0, file.size());
    if (!moov) return fail(malformed("it has no movie header"));
    auto cmov = AtomReader::child(file, "cmov", *moov);
    // The caller's own source, held without owning it.
    if (!cmov) return MovieHeader{std::shared_ptr<const ByteSource>(std::shared_ptr<void>(), &file), *moov};

    // Every failure on the compressed path is reported as an unreadable header, never as damage.
    const QTVRError unreadable = refused(QTVRError::Kind::unreadableMovieHeader);
    auto dcom = AtomReader::child(file, "dcom", *cmov);
    if (!dcom || AtomReader::fourCCAt(file, dcom->begin) != "zlib") return fail(unreadable);
    auto cmvd = AtomReader::child(file, "cmvd", *cmov);
    // cmvd holds a four-byte inflated length followed by the stream, so it needs those four bytes
    // and at least three more.
    if (!cmvd || cmvd->length() < 7) return fail(unreadable);
    const std::uint32_t expected = AtomReader::u32At(file, cmvd->begin);
    if (expected < 8 || expected > maxMovieHeader) return fail(unreadable);
    // The compressed stream is no larger than its atom, which lies within the file; a stream far
    // larger than what it inflates to is no header either.
    const std::uint64_t streamLength = cmvd->length() - 4;
    // For an expected length of 1000, a stream longer than 3024 bytes is refused.
    if (streamLength > std::uint64_t{expected} * 2 + 1024) return fail(unreadable);
    auto stream = file.read(cmvd->begin + 4, static_cast<std::size_t>(streamLength));
    // A short read, such as a file truncated within the atom, is refused.
    if (stream.size() != streamLength) return fail(unreadable);
    auto inflated = inflateZlib(stream, expected);
    if (!inflated) return fail(unreadable);
    auto source = std::make_shared<ByteSource>(std::move(*inflated));
    // The inflated bytes must themselves hold a moov atom, which becomes the movie's atoms from
    // then on.
    auto inner = AtomReader::child(*source, "moov", 0, source->size());
    if (!inner) return fail(unreadable);
    return MovieHeader{std::move(source), *inner};
}

std::optional<double> creationDate(const ByteSource& source, const Atom& moov) {
    auto mvhd = AtomReader::child(source, "mvhd", moov);
    if (!mvhd || mvhd->length() < 12) return std::nullopt;
    // Version 1 stores a 64-bit time in bytes 4 to 11, assembled here from two 32-bit halves;
    // otherwise the 32-bit time at byte 4 is used.
    std::uint64_t time = AtomReader::u32At(source, mvhd->begin + 4);
    if (AtomReader::byteAt(source, mvhd->begin) == 1)
        time = time << 32 | AtomReader::u32At(source, mvhd->begin + 8);
    // A time past what a calendar date can show (the year 9999) is no date either.
    if (time == 0 || static_cast<double>(time) - macEpoch > lastCalendarSecond) return std::nullopt;
    // Converts to seconds since the Unix epoch, so a stored macEpoch + 86400 returns 86400; a zero
    // time counts as no date.
    return static_cast<double>(time) - macEpoch;
}

std::string codecName(const std::optional<std::string>& code) {
    // Known four-character codes get their names; any other is trimmed of whitespace and shown in
    // curly quotes, and a missing or empty code is "unknown".
    if (!code || code->empty()) return "unknown";
    static const std::pair<const char*, const char*> names[] = {
        {"cvid", "Cinepak"}, {"SVQ1", "Sorenson Video"}, {"SVQ3", "Sorenson Video"},
        {"rpza", "Apple Video"}, {"rle ", "Animation"}, {"smc ", "Graphics"}};
    for (const auto& [known, name] : names)
        if (*code == known) return name;
    const auto first = code->find_first_not_of(" \t\n\r\v\f");
    const std::string trimmed = first == std::string::npos ? "" : code->substr(first, code->find_last_not_of(" \t\n\r\v\f") - first + 1);
    return "\u201C" + trimmed + "\u201D";
}

std::optional<PanoramaData> panoramaData(const AtomContainer::Leaf& pdat) {
    const auto& data = pdat.data;
    // pdat needs at least 80 bytes: the track index at 4, nine floats from 12 to 47, the image
    // size at 48 and 52, frame counts at 56, flags at 72 and the type at 76.
    if (data.size() < 80) return std::nullopt;
    PanoramaData fields;
    fields.imageRefTrackIndex = u32(data, 4);
    double* limits[] = {&fields.view.minPan, &fields.view.maxPan, &fields.view.minTilt, &fields.view.maxTilt,
                        &fields.view.minFOV, &fields.view.maxFOV, &fields.view.defaultPan, &fields.view.defaultTilt,
                        &fields.view.defaultFOV};
    for (std::size_t i = 0; i < 9; ++i) *limits[i] = finiteFloat(data, 12 + 4 * i);
    fields.imageWidth = u32(data, 48);
    fields.imageHeight = u32(data, 52);
    // Both frame counts share one word: 0x00040002 gives 4 across and 2 down.
    fields.framesX = u32(data, 56) >> 16;
    fields.framesY = u32(data, 56) & 0xFFFF;
    fields.flags = u32(data, 72);
    // A zero type word leaves panoType empty, which readWith treats as a cylinder.
    if (u32(data, 76) != 0) fields.panoType = AtomReader::macRoman(std::span(data).subspan(76, 4));
    return fields;
}

namespace {

// The kind of QuickTime VR movie of a movie header.
std::optional<Sniffed> sniffed(const MovieHeader& header) {
    const ByteSource& source = *header.source;
    const Atom& moov = header.moov;
    std::set<std::string> handlers;
    for (const Atom& trak : AtomReader::children(source, moov.begin, moov.end)) {
        if (trak.type != "trak") continue;
        if (auto mdia = AtomReader::child(source, "mdia", trak))
            if (auto hdlr = AtomReader::child(source, "hdlr", *mdia); hdlr && hdlr->length() >= 12)
                if (auto type = AtomReader::fourCCAt(source, hdlr->begin + 8)) handlers.insert(*type);
    }
    std::optional<std::string> controller;
    if (auto udta = AtomReader::child(source, "udta", moov))
        if (auto ctyp = AtomReader::child(source, "ctyp", *udta)) controller = AtomReader::fourCCAt(source, ctyp->begin);
    // A qtvr track makes a panorama unless the movie has an object track and no panorama track.
    if (handlers.count("qtvr"))
        return handlers.count("obje") && !handlers.count("pano") ? Sniffed::objectMovie : Sniffed::panorama;
    // Without a qtvr track, an STpn handler or controller marks the older panorama format.
    if (handlers.count("STpn") || controller == "STpn") return Sniffed::version1Panorama;
    if (controller == "stna") return Sniffed::objectMovie;
    return std::nullopt;
}

// Declared here so that read(path) can hand a kept header to it before its definition.
Result<Panorama, QTVRError> readWith(const ByteSource& file, const MovieHeader& header);

}  // namespace

std::optional<Sniffed> sniff(const ByteSource& file) {
    auto header = movieHeader(file);
    if (!header) return std::nullopt;
    return sniffed(*header);
}

std::optional<Sniffed> sniff(const std::filesystem::path& path) {
    // Cleared first, so a sniff that fails or finds an uncompressed header leaves nothing behind
    // for a later read.
    lastInflated.reset();
    auto file = Files::BoundedFile::open(path.string(), maxMovieFile);
    if (!file) return std::nullopt;
    const ByteSource source(file.value());
    auto header = movieHeader(source);
    if (!header) return std::nullopt;
    const std::optional<Sniffed> kind = sniffed(*header);
    // Only an inflated header is kept: a plain one reads from the file, which the read opens anew.
    const bool inflated = header->source.get() != &source;
    if (kind && inflated)
        if (auto identity = Files::identityOf(file->descriptor())) lastInflated = InflatedHeader{*identity, std::move(header).value()};
    return kind;
}

Result<Panorama, QTVRError> read(const std::filesystem::path& path) {
    std::optional<InflatedHeader> kept;
    // The kept header is taken and cleared at once, so it serves a single read at most.
    kept.swap(lastInflated);
    auto file = Files::BoundedFile::open(path.string(), maxMovieFile);
    // A file that cannot be opened is reported as unreadable, not as a damaged panorama.
    if (!file) return fail(decodeFailed(DecodeError::unreadable));
    const ByteSource source(file.value());
    // A header is reused only when the open file has the same identity as the sniffed one;
    // otherwise the header is read again from this file.
    if (kept && Files::identityOf(file->descriptor()) == kept->file) return readWith(source, kept->header);
    return read(source);
}

Result<Panorama, QTVRError> read(const ByteSource& file) {
    // The movie's atoms, from the file or its inflated header; samples always come from the file.
    auto header = movieHeader(file);
    if (!header) return fail(header.error());
    return readWith(file, header.value());
}

namespace {

Result<Panorama, QTVRError> readWith(const ByteSource& file, const MovieHeader& header) {
    const ByteSource& source = *header.source;
    Panorama panorama;
    panorama.created = creationDate(source, header.moov);

    std::vector<Track> tracks = tracksOf(source, header.moov);
    // The error depends on what is found: no tracks or no qtvr track is damage, while an STpn
    // track means the older format, which is refused.
    if (tracks.empty()) return fail(malformed("it has no QuickTime VR track"));
    const Track* found = trackWithHandler(tracks, "qtvr");
    if (!found) {
        if (trackWithHandler(tracks, "STpn")) return fail(refused(QTVRError::Kind::version1));
        return fail(malformed("it has no QuickTime VR track"));
    }
    // Sample tables are built only for the scene, panorama and picture tracks, each to the cap on
    // its own: a long scene track must not starve the tracks after it (three full tables stay
    // near 50 MB).
    auto withSamples = [&](const Track& track) {
        // Copies, so the tracks list keeps no sample tables, and tables are built only for the
        // tracks that are used.
        Track copy = track;
        copy.withSamples(source, maxSamples);
        return copy;
    };
    const Track scene = withSamples(*found);

    // The default node and the node types, from the scene track's sample description.
    auto description = scene.sampleDescription(source);
    if (!description) return fail(descriptionFault(description.error()));
    const AtomContainer::Leaf sceneInfo = AtomContainer::root(description.value(), 28);
    std::uint32_t defaultNode = 0;
    // The default node ID lies at byte 8 of vrsc; without a vrsc of at least 12 bytes it is 0.
    if (const auto* vrsc = sceneInfo.first("vrsc"); vrsc && vrsc->count() >= 12) defaultNode = u32(vrsc->data, 8);
    std::map<std::uint32_t, std::string> nodeTypes;
    // Each vrni atom's ID maps to the four-character type found at bytes 4 to 7 of its nloc.
    for (const auto* vrni : sceneInfo.all("vrni"))
        if (const auto* nloc = vrni->first("nloc"); nloc && nloc->count() >= 8)
            nodeTypes[vrni->id] = AtomReader::macRoman(std::span(nloc->data).subspan(4, 4));
    if (auto type = nodeTypes.find(defaultNode); type != nodeTypes.end() && type->second == "obje")
        return fail(refused(QTVRError::Kind::objectMovie));

    // The default node's index: the first scene sample whose node header names it.
    std::int64_t nodeIndex = 0;
    // At most 4096 scene samples are searched; if none names the default node, the first node is
    // used.
    const std::size_t looked = std::min(scene.samples.size(), maxSceneSamples);
    for (std::size_t i = 0; i < looked; ++i) {
        const AtomContainer::Leaf node = sampleContainer(file, scene.samples[i]);
        if (const auto* ndhd = node.first("ndhd"); ndhd && ndhd->count() >= 12 && u32(ndhd->data, 8) == defaultNode) {
            nodeIndex = static_cast<std::int64_t>(i);
            break;
        }
    }

    // The panorama track and the node's panorama description.
    const Track* panoFound = nullptr;
    // The scene's pano reference is preferred; any track with a pano handler is the fallback.
    if (auto list = scene.references.find("pano"); list != scene.references.end() && !list->second.empty())
        panoFound = trackWithID(tracks, list->second.front());
    if (!panoFound) panoFound = trackWithHandler(tracks, "pano");
    if (!panoFound) {
        if (trackWithHandler(tracks, "obje")) return fail(refused(QTVRError::Kind::objectMovie));
        return fail(malformed("it has no panorama track"));
    }
    const Track pano = withSamples(*panoFound);
    if (pano.samples.empty()) return fail(malformed("its panorama track is empty"));
    // The node index is clamped to the last panorama sample: index 5 with three samples uses
    // sample 2.
    const auto& panoSample = pano.samples[std::min<std::size_t>(static_cast<std::size_t>(nodeIndex), pano.samples.size() - 1)];
    const AtomContainer::Leaf nodeSample = sampleContainer(file, panoSample);
    const auto* pdatLeaf = nodeSample.first("pdat");
    auto pdat = pdatLeaf ? panoramaData(*pdatLeaf) : std::nullopt;
    if (!pdat) return fail(malformed("its panorama description is missing"));

    // The picture track, named by the panorama track's image references.
    const Track* pictureFound = nullptr;
    if (auto list = pano.references.find("imgt"); list != pano.references.end()) {
        // The index counts from one, and 0 is taken as 1; index 2 picks the second imgt reference.
        const std::int64_t position = std::max<std::int64_t>(pdat->imageRefTrackIndex, 1);
        if (static_cast<std::int64_t>(list->second.size()) >= position)
            pictureFound = trackWithID(tracks, list->second[static_cast<std::size_t>(position - 1)]);
    }
    if (!pictureFound) return fail(malformed("its picture track is missing"));
    // Tiles stored in another file are refused before their codec is looked at.
    if (!pictureFound->dataIsInFile) return fail(refused(QTVRError::Kind::externalData));
    const auto codec = pictureFound->dataFormat(source);
    // Only JPEG tiles are decoded; any other codec is named in the error.
    if (codec != "jpeg") return fail(QTVRError{QTVRError::Kind::unsupportedTiles, codecName(codec)});

    const std::string& type = pdat->panoType;
    if (type == "cube") panorama.kind = Kind::cube;
    else if (type == "cyli" || type == "hcyl" || type == "vcyl" || type.empty()) panorama.kind = Kind::cylinder;
    else return fail(malformed("its panorama type " + type + " is unknown"));
    // hcyl and vcyl fix the orientation; for every other type, a clear bit 0 in flags means a
    // quarter turn.
    const bool quarterTurn = type == "hcyl" ? false : type == "vcyl" ? true : (pdat->flags & 1) == 0;
    // A movie with no scene samples still counts as one node.
    panorama.nodeCount = std::max<std::int64_t>(static_cast<std::int64_t>(scene.samples.size()), 1);

    // The picture track's table is built last, only after every earlier check has passed.
    const Track picture = withSamples(*pictureFound);
    auto pictures = nodePictures(file, picture.samples, nodeIndex, panorama.nodeCount, *pdat, panorama.kind,
                                 quarterTurn, nodeSample);
    if (!pictures) return fail(pictures.error());
    panorama.images = std::move(pictures->images);
    panorama.view = cleaned(pictures->view);

    // The scene track's width over its height, used only when both are at least 16 and the ratio
    // lies between 1/4 and 4: 640 x 480 gives 1.3333, while 1000 x 100 falls back to 4/3.
    const double ratio = scene.height > 0 ? scene.width / scene.height : 0;
    panorama.aspect = scene.width >= 16 && scene.height >= 16 && ratio >= 0.25 && ratio <= 4 ? ratio : 4.0 / 3.0;
    return panorama;
}

}  // namespace

PropertyMap properties(const Panorama& panorama, const std::filesystem::path& path) {
    PropertyMap map;
    // Pixel size comes from the first image and is left out when there are no images.
    if (!panorama.images.empty()) {
        map["PixelWidth"] = std::int64_t{panorama.images.front().width()};
        map["PixelHeight"] = std::int64_t{panorama.images.front().height()};
    }
    const View& view = panorama.view;
    PropertyMap qtvr{{"NodeType", name(panorama.kind)},
                     {"MinPan", rounded4(view.minPan)},
                     {"MaxPan", rounded4(view.maxPan)},
                     {"MinTilt", rounded4(view.minTilt)},
                     {"MaxTilt", rounded4(view.maxTilt)},
                     {"MinFOV", rounded4(view.minFOV)},
                     {"MaxFOV", rounded4(view.maxFOV)},
                     {"DefaultPan", rounded4(view.defaultPan)},
                     {"DefaultTilt", rounded4(view.defaultTilt)},
                     {"DefaultFOV", rounded4(view.defaultFOV)},
                     {"NodeCount", panorama.nodeCount},
                     {"ViewAspect", rounded4(panorama.aspect)}};
    // The capture time: the movie's own, else the file's creation in the local time zone.
    std::optional<std::pair<double, std::int64_t>> captured;
    // A container date is written with an offset of 0; a file's birth time gets the local offset
    // at that moment.
    if (panorama.created && std::isfinite(*panorama.created)) {
        captured = std::pair{*panorama.created, std::int64_t{0}};
        qtvr["DateSource"] = "container";
    } else if (auto birth = MovieDecoder::fileBirthtime(path)) {
        captured = std::pair{*birth, localOffset(*birth)};
        qtvr["DateSource"] = "file";
    }
    // With neither date, no Exif dictionary and no DateSource are written.
    if (captured) {
        const MovieDecoder::WallClock clock = MovieDecoder::wallClock(captured->first, captured->second);
        map["{Exif}"] = PropertyMap{{"DateTimeOriginal", clock.digits}, {"OffsetTimeOriginal", clock.offset}};
    }
    map["{QTVR}"] = std::move(qtvr);
    return map;
}

PanoramaPoster::Geometry geometry(const Panorama& panorama) {
    PanoramaPoster::Geometry geometry;
    // Stored as an int, mapped from the panorama kind to the poster's own kind.
    geometry.kind = static_cast<int>(panorama.kind == Kind::cube ? PanoramaPoster::Kind::cube : PanoramaPoster::Kind::cylinder);
    if (!panorama.images.empty()) {
        geometry.width = panorama.images.front().width();
        geometry.height = panorama.images.front().height();
    }
    // The view is cleaned again here, so a Panorama built elsewhere still yields finite geometry.
    const View view = cleaned(panorama.view);
    geometry.minPan = view.minPan, geometry.maxPan = view.maxPan;
    geometry.minTilt = view.minTilt, geometry.maxTilt = view.maxTilt;
    geometry.minFOV = view.minFOV, geometry.maxFOV = view.maxFOV;
    geometry.defaultPan = view.defaultPan, geometry.defaultTilt = view.defaultTilt, geometry.defaultFOV = view.defaultFOV;
    geometry.aspect = finite(panorama.aspect);
    return geometry;
}

// Reads the panorama, renders it and scales it to maxPixel; rendering and scaling errors come back
// as decodeFailed.
Result<PlatformImage::Picture, QTVRError> poster(const std::filesystem::path& path, std::int64_t maxPixel) {
    auto panorama = read(path);
    if (!panorama) return fail(panorama.error());
    auto drawn = PanoramaPoster::render(geometry(panorama.value()), panorama->images);
    if (!drawn) return fail(decodeFailed(drawn.error()));
    auto scaled = PanoramaPoster::scaled(drawn.value(), maxPixel);
    if (!scaled) return fail(decodeFailed(scaled.error()));
    return std::move(scaled).value();
}

}  // namespace QTVR
