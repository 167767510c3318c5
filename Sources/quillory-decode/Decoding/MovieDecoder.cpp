/*
 * Describes movie files and draws their poster frames. `handles` and `formatByExtension` pick
 * files by extension. `open` reads the first video and audio tracks' facts through `loadFacts` and
 * `loadOptionalFacts`, then shapes them into picture-style property maps. `decode` hands the
 * `Opened` result to `posterOf`, which finds a frame and, when needed, cuts one stereo eye from it
 * or renders a panorama view from it before shrinking it to `maxPixel`. A track that passes the
 * strip-size test under the "eac-gopro" projection is drawn from two stacked strips instead.
 * `goProFrame` exports those stacked strips on their own.
 */
#include "Decoding/MovieDecoder.hpp"

#include "Decoding/GoProMax.hpp"
#include "Decoding/PanoramaPoster.hpp"
#include "Decoding/PosterFrame.hpp"
#include "Decoding/Stereo.hpp"
#include "Decoding/VideoSphere.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Media/AtomReader.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

namespace MovieDecoder {

std::string MovieError::description() const {
    switch (kind) {
    case Kind::unopenable: return "the video could not be opened: " + detail;
    case Kind::noFrame: return "no frame of the video could be drawn: " + detail;
    case Kind::noVideoTrack: return "the file has no video track this computer can read";
    case Kind::mpeg1NotSupported: return "MPEG-1 video is not supported yet";
    }
    return {};
}

// The `DecodeError` branch runs for every failure that is not a `MovieError`; `std::get` there
// relies on the variant holding one of the two.
std::string description(const Failure& failure) {
    if (const auto* movie = std::get_if<MovieError>(&failure)) return movie->description();
    return ::description(std::get<DecodeError>(failure));
}

namespace {

// Drops the leading dot and lower-cases the rest, so "Clip.MOV" gives "mov" and a path with no
// extension gives an empty string.
std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::string trimmed(std::string text) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && space(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    return text.substr(start);
}

constexpr std::uint32_t code(const char (&text)[5]) { return AtomReader::fourCharCode(text); }

// Rounds halves away from zero, as the movie facts are rounded.
std::int64_t rounded(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts January and February as the end of the previous year, so the leap day falls last in
    // the shifted year. Worked example: 1970-03-01 keeps year 1970, era 4, yearOfEra 370,
    // dayOfYear 0, dayOfEra 135139, and 4·146097 + 135139 − 719468 = 59.
    year -= month <= 2;
    // Floors the era for negative years, since plain division truncates toward zero.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Whether a size is that of the two EAC strips of a dual-lens 360-degree movie.
bool isGoProStrip(std::int64_t width, std::int64_t height) {
    // The width must exceed three heights by no more than a quarter height. Worked example:
    // 4096×1344 gives 4032 < 4096 and 4096 − 4032 = 64 ≤ 336, so it passes.
    return height > 7 && 3 * height < width && double(height) * 0.25 >= double(width - 3 * height);
}

Result<Decoded, Failure> posterOf(Opened& opened, std::int64_t maxPixel, const std::optional<FramePacking>& packing,
                                  const std::optional<VideoProjection>& projection, std::optional<double> seconds);

}  // namespace

const std::map<std::string, std::string>& formatByExtension() {
    static const std::map<std::string, std::string> table{
        {"mp4", "MP4"}, {"mov", "MOV"},   {"m4v", "M4V"},   {"3gp", "3GP"},   {"3g2", "3G2"},   {"f4v", "F4V"},
        {"360", "MP4"}, {"ts", "TS"},     {"m2ts", "M2TS"}, {"mts", "M2TS"},  {"vob", "VOB"},   {"mpg", "MPEG"},
        {"mpeg", "MPEG"},
    };
    return table;
}

bool handles(const std::filesystem::path& path) { return formatByExtension().contains(lowerExtension(path)); }

bool isMPEG1ProgramStream(const std::filesystem::path& path) {
    // Opens the file bounded to its first five bytes, which is all the pack-header test reads.
    auto file = Files::BoundedFile::open(path.native(), 5);
    if (!file) return false;
    auto read = file->readHead(5);
    if (!read || read->size() < 5) return false;
    const std::vector<std::uint8_t>& head = read.value();
    // The final test looks only at the high nibble of the fifth byte.
    return head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA && (head[4] >> 4) == 0b0010;
}

std::string fourCC(std::uint32_t value) { return AtomReader::fourCC(value); }

std::string videoCodecName(std::uint32_t value) {
    static const std::map<std::uint32_t, std::string> names{
        {code("mp1v"), "MPEG-1"}, {code("mp2v"), "MPEG-2"}, {code("mp4v"), "MPEG-4 Part 2"}, {code("vp09"), "VP9"},
        {code("hvc1"), "HEVC"},   {code("hev1"), "HEVC"},   {code("h263"), "H.263"},         {code("avc1"), "H.264"},
        {code("avc3"), "H.264"},  {code("av01"), "AV1"},    {code("jpeg"), "Motion JPEG"},   {code("dmb1"), "Motion JPEG"},
        {code("apch"), "ProRes"}, {code("apcn"), "ProRes"}, {code("apco"), "ProRes"},        {code("apcs"), "ProRes"},
        {code("ap4h"), "ProRes"},
    };
    auto found = names.find(value);
    // Unlisted codes fall back to their four characters with spaces trimmed, so the result is
    // never empty for a printable code.
    return found != names.end() ? found->second : trimmed(fourCC(value));
}

std::string audioCodecName(std::uint32_t value) {
    static const std::map<std::uint32_t, std::string> names{
        {code(".mp2"), "MP2"},  {code(".mp3"), "MP3"},    {code("aac "), "AAC"},    {code("aach"), "AAC"},
        {code("aacp"), "AAC"},  {code("ac-3"), "AC-3"},   {code("ec-3"), "E-AC-3"}, {code("alac"), "ALAC"},
        {code("flac"), "FLAC"}, {code("lpcm"), "PCM"},    {code("mlpa"), "TrueHD"}, {code("opus"), "Opus"},
        {code("samr"), "AMR-NB"}, {code("sawb"), "AMR-WB"},
    };
    auto found = names.find(value);
    return found != names.end() ? found->second : trimmed(fourCC(value));
}

std::optional<std::int64_t> channelMask(const Media::AudioTrack& track) {
    // The platform's speaker labels run from left (bit 0) to top back right (bit 17).
    constexpr std::uint64_t knownSpeakers = (std::uint64_t{1} << 18) - 1;
    // Reports no mask when the track has no bitmap, when any bit lies past bit 17, or when the
    // bitmap is zero.
    if (!track.channelBitmap) return std::nullopt;
    const std::uint64_t bitmap = *track.channelBitmap;
    if (bitmap == 0 || (bitmap & ~knownSpeakers) != 0) return std::nullopt;
    // The number of set bits must equal the channel count. Worked example: a bitmap with bits 0–5
    // set passes only for a 6-channel track.
    if (std::popcount(bitmap) != track.channels) return std::nullopt;
    return static_cast<std::int64_t>(bitmap);
}

std::optional<std::int64_t> offsetSeconds(const std::string& text) {
    // A trailing 'Z' means UTC, so it returns before the regex is tried.
    if (!text.empty() && text.back() == 'Z') return 0;
    // The zone must end the text, with an optional colon.
    static const std::regex zone("[+-]\\d{2}:?\\d{2}$");
    std::smatch match;
    if (!std::regex_search(text, match, zone)) return std::nullopt;
    const std::string found = match.str();
    std::string digits;
    for (char c : found)
        if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    // Worked example: "+0530" gives 5·3600 + 30·60 = 19800, and "-08:00" gives −28800.
    if (digits.size() != 4) return std::nullopt;
    const std::int64_t seconds = std::stoll(digits.substr(0, 2)) * 3600 + std::stoll(digits.substr(2, 2)) * 60;
    return found.front() == '-' ? -seconds : seconds;
}

std::optional<double> parseDate(const std::string& text) {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0;
    double second = 0;
    int used = 0;
    // The `%n` count must be exactly 10, so "2023-6-1" is rejected rather than read with short
    // fields.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) < 3 || used != 10) {
        // A year alone, as some cameras write it.
        if (text.size() == 4 && std::sscanf(text.c_str(), "%4d", &year) == 1) used = 4;
        else return std::nullopt;
    }
    std::size_t at = static_cast<std::size_t>(used);
    // Reading the time is optional. If it is absent or malformed, the date stands at midnight.
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        int consumed = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &hour, &minute, &consumed) == 2) {
            at += 1 + static_cast<std::size_t>(consumed);
            if (at < text.size() && text[at] == ':') {
                char* end = nullptr;
                // `strtod` takes fractional seconds and stops at any zone suffix, leaving that
                // suffix to `offsetSeconds`.
                second = std::strtod(text.c_str() + at + 1, &end);
                at = static_cast<std::size_t>(end - text.c_str());
            }
        }
    }
    // A seconds value up to 60.999 is let through. NaN fails the negated range test.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || !(second >= 0 && second < 61))
        return std::nullopt;
    const double local = double(daysFromCivil(year, unsigned(month), unsigned(day))) * 86400 + hour * 3600.0 +
                         minute * 60.0 + second;
    // Subtracts the zone to reach UTC. Worked example: "2023-06-01T12:00:00-08:00" is local noon
    // minus −28800, so the result is 20:00 UTC. A text without a zone is taken as UTC.
    return local - double(offsetSeconds(text).value_or(0));
}

WallClock wallClock(double secondsSince1970, std::int64_t offset) {
    // Adding the offset before `gmtime_r` makes the broken-down fields show local wall time, not
    // UTC.
    const std::time_t shifted = static_cast<std::time_t>(std::floor(secondsSince1970)) + offset;
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    char digits[64];
    std::snprintf(digits, sizeof digits, "%04d:%02d:%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    // Formats the zone from its magnitude with a separate sign, so 19800 gives "+05:30" and −28800
    // gives "-08:00".
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%s%02d:%02d", offset < 0 ? "-" : "+", int(magnitude / 3600),
                  int(magnitude % 3600 / 60));
    return {digits, zone};
}

std::optional<double> fileBirthtime(const std::filesystem::path& path) {
    struct statx status {};
    // Uses `statx` because plain `stat` carries no birth time.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) != 0) return std::nullopt;
    // Asking for `STATX_BTIME` does not guarantee it; the returned mask says whether the file
    // system filled it.
    if (!(status.stx_mask & STATX_BTIME)) return std::nullopt;
    return double(status.stx_btime.tv_sec) + status.stx_btime.tv_nsec / 1e9;
}

Result<MovieFacts, MovieError> loadFacts(Media::MovieAsset& asset) {
    MovieFacts facts;
    if (asset.videoTracks().empty()) return fail(MovieError{MovieError::Kind::noVideoTrack, {}});
    const Media::VideoTrack& track = asset.videoTracks().front();
    const double duration = asset.duration();
    // A NaN or infinite duration becomes 0, and a negative one is raised to 0.
    facts.duration = std::isfinite(duration) ? std::max(duration, 0.0) : 0;
    // The natural size through the preferred transform.
    const Media::Transform& t = track.transform;
    const double w = track.naturalWidth, h = track.naturalHeight;
    // Applies the display transform to the natural size. Worked example: a 90° rotation (a=0, b=1,
    // c=−1, d=0) turns 1920×1080 into 1080×1920.
    facts.width = rounded(std::fabs(t.a * w + t.c * h));
    facts.height = rounded(std::fabs(t.b * w + t.d * h));
    // Keeps three decimals. Worked example: 29.97002997 becomes 29970 thousandths, then 29.97. A
    // rate of zero or less leaves the field empty.
    if (track.nominalFrameRate > 0) facts.frameRate = double(rounded(track.nominalFrameRate * 1000)) / 1000;

    if (track.format) {
        const Media::VideoFormat& format = *track.format;
        facts.videoCodecTag = fourCC(format.subtype);
        facts.videoCodec = videoCodecName(format.subtype);
        facts.hdr = HDRVideo::facts(format);
        static const char* native[] = {"H.264", "HEVC", "VP9", "AV1"};
        // `videoCodec` is always set just above, because `videoCodecName` always returns a string.
        // An `hvcC` box counts as native even for a codec outside the list.
        facts.hdr.nativeCodec = std::find(std::begin(native), std::end(native), *facts.videoCodec) != std::end(native) ||
                                facts.hdr.carriesHvcC;
        // Only for PQ video without a stored content light level: the first sample is read and its
        // light levels are taken from the HEVC NAL units.
        if (facts.hdr.transfer == "PQ" && !facts.hdr.maxCLL) {
            if (auto lengthSize = HDRVideo::nalLengthSize(format)) {
                if (auto sample = asset.firstSample(track)) {
                    HDRVideo::LightLevels levels = HDRVideo::hevcLightLevels(*sample, *lengthSize);
                    if (levels.maxCLL) facts.hdr.maxCLL = levels.maxCLL;
                    // A mastering peak already found in the format description wins over the one
                    // from the sample.
                    if (levels.masteringPeak && !facts.hdr.masteringPeak) facts.hdr.masteringPeak = levels.masteringPeak;
                }
            }
        }
        facts.stereo = Stereo::multiview(format);
        // These two sample types are reported as HEVC when they carry `hvcC`. This runs after
        // `nativeCodec` is computed, and that value is already true through `carriesHvcC`.
        if (facts.hdr.carriesHvcC && (format.subtype == code("dvhe") || format.subtype == code("dvh1")))
            facts.videoCodec = "HEVC";
    }
    // Failures in the optional facts never fail the load; each one just leaves its field empty.
    loadOptionalFacts(facts, asset);
    return facts;
}

void loadOptionalFacts(MovieFacts& facts, const Media::MovieAsset& asset) {
    if (!asset.audioTracks().empty()) {
        const Media::AudioTrack& audio = asset.audioTracks().front();
        facts.audioCodec = audioCodecName(audio.subtype);
        // Channel count, rate and mask are all skipped unless the channel count is positive.
        if (audio.channels > 0) {
            facts.audioChannels = audio.channels;
            facts.audioSampleRate = audio.sampleRate;
            facts.audioChannelMask = channelMask(audio);
        }
    }
    const Media::Metadata& metadata = asset.metadata();
    if (metadata.creationDate) {
        // A date within a day of 1970 is a placeholder, not a capture time.
        auto date = parseDate(*metadata.creationDate);
        // Worked example: "1970-01-01T00:00:00Z" parses to 0 and is dropped. The offset is kept
        // only alongside an accepted date.
        if (date && *date > 86400) {
            facts.creationDate = *date;
            facts.creationOffsetSeconds = offsetSeconds(*metadata.creationDate);
        }
    }
    if (metadata.contentIdentifier) facts.contentIdentifier = metadata.contentIdentifier;
    if (metadata.make) facts.make = metadata.make;
    if (metadata.model) facts.model = metadata.model;
}

Result<Opened, Failure> open(const std::filesystem::path& path, const std::optional<VideoProjection>& projection) {
    const auto& table = formatByExtension();
    auto named = table.find(lowerExtension(path));
    // An unknown extension is still tried and reported as "MOV".
    const std::string format = named != table.end() ? named->second : "MOV";
    // The MPEG-1 check reads the file head only for the "mpg" and "mpeg" extensions.
    if (format == "MPEG" && isMPEG1ProgramStream(path)) return fail(Failure{MovieError{MovieError::Kind::mpeg1NotSupported, {}}});

    auto asset = Media::MovieAsset::open(path);
    if (!asset) return fail(Failure{MovieError{MovieError::Kind::unopenable, asset.error().text}});
    auto loaded = loadFacts(asset.value());
    if (!loaded) return fail(Failure{loaded.error()});
    MovieFacts facts = std::move(loaded).value();

    // A strip-sized track under this projection is one lens of two: the frame is the two strips
    // stacked, and a movie that lacks the second track fails when its frame is asked for.
    if (projection && projection->projection == "eac-gopro" && isGoProStrip(facts.width, facts.height)) {
        facts.goPro = true;
        facts.height *= 2;
    }

    PropertyMap video;
    video["Duration"] = facts.duration;
    if (facts.videoCodec) video["VideoCodec"] = *facts.videoCodec;
    if (facts.videoCodecTag) video["VideoCodecTag"] = *facts.videoCodecTag;
    if (facts.frameRate) video["FrameRate"] = *facts.frameRate;
    if (facts.audioCodec) video["AudioCodec"] = *facts.audioCodec;
    if (facts.audioChannels) video["AudioChannels"] = *facts.audioChannels;
    if (facts.audioChannelMask) video["AudioChannelMask"] = *facts.audioChannelMask;
    if (facts.audioSampleRate) video["AudioSampleRate"] = *facts.audioSampleRate;
    if (facts.contentIdentifier) video["ContentIdentifier"] = *facts.contentIdentifier;
    for (auto& [key, value] : facts.hdr.properties()) video[key] = value;
    // Any transfer function, PQ or otherwise, or any Dolby Vision profile marks the video as
    // "HDR".
    video["DynamicRange"] = facts.hdr.transfer || facts.hdr.dolbyVisionProfile ? "HDR" : "SDR";

    PropertyMap properties;
    properties["PixelWidth"] = facts.width;
    properties["PixelHeight"] = facts.height;

    std::optional<double> captured;
    std::int64_t offset = 0;
    if (facts.creationDate) {
        captured = facts.creationDate;
        // A container date without a zone is formatted as UTC.
        offset = facts.creationOffsetSeconds.value_or(0);
        video["DateSource"] = "container";
    } else if (auto born = fileBirthtime(path)) {
        captured = born;
        std::tm local{};
        const std::time_t when = static_cast<std::time_t>(std::floor(*born));
        // The file-time fallback takes the local zone offset in effect at that instant, so
        // daylight saving is applied per date.
        if (localtime_r(&when, &local)) offset = local.tm_gmtoff;
        video["DateSource"] = "file";
    }
    if (captured) {
        const WallClock clock = wallClock(*captured, offset);
        // Both Exif keys are written only when a time was found. "DateSource" records which source
        // was used.
        properties["{Exif}"] = PropertyMap{{"DateTimeOriginal", clock.digits}, {"OffsetTimeOriginal", clock.offset}};
    }
    PropertyMap tiff;
    if (facts.make) tiff["Make"] = *facts.make;
    if (facts.model) tiff["Model"] = *facts.model;
    // The `{TIFF}` map is added only when it holds at least make or model.
    if (!tiff.empty()) properties["{TIFF}"] = std::move(tiff);
    properties["{Video}"] = std::move(video);
    if (facts.stereo) properties["{Stereo}"] = *facts.stereo;

    Described described{std::move(properties), format, facts.width, facts.height};
    return Opened{std::move(asset).value(), std::move(described), std::move(facts)};
}

Result<Decoded, Failure> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                const std::optional<FramePacking>& packing,
                                const std::optional<VideoProjection>& projection, std::optional<double> seconds) {
    auto opened = open(path, projection);
    if (!opened) return fail(opened.error());
    return posterOf(opened.value(), maxPixel, packing, projection, seconds);
}

namespace {

Result<Decoded, Failure> posterOf(Opened& opened, std::int64_t maxPixel, const std::optional<FramePacking>& packing,
                                  const std::optional<VideoProjection>& projection, std::optional<double> seconds) {
    const MovieFacts& facts = opened.facts;
    // Stereo eye: the working size is the eye's.
    std::optional<Stereo::Eye> eye;
    // Only a frame packing yields an eye. The working width and height then become that eye's,
    // which the projection sizing below uses.
    if (packing) eye = Stereo::framePacked(*packing);
    std::int64_t width = facts.width, height = facts.height;
    if (eye) {
        const Stereo::Size size = eye->size(facts.width, facts.height);
        width = size.width, height = size.height;
    }
    // The grab edge: the projection's, enlarged so that a cut eye keeps it on its long side.
    std::int64_t edge = maxPixel;
    if (projection) {
        // A projection may replace `maxPixel` as the size to grab; when it declines, `maxPixel`
        // stands.
        if (auto sphereEdge = VideoSphere::decodeEdge(*projection, width, height)) edge = *sphereEdge;
    }
    if (eye && facts.width >= 1 && facts.height >= 1) {
        const double longest = double(std::max({width, height, std::int64_t{1}}));
        // Scales the grab edge by frame size over eye size, so the eye keeps the edge after
        // cropping. Worked example: a 1920×1080 eye of a 3840×1080 frame with edge 1000 gives
        // ceil(3840·1000/1920) = 2000.
        edge = std::int64_t(std::ceil(double(std::max(facts.width, facts.height)) * double(edge) / longest));
    }
    // The peak goes to the tone mapper only for codecs that carry their light levels natively.
    std::optional<double> peak;
    if (facts.hdr.nativeCodec) {
        // The content light level comes first, and the mastering peak is the fallback.
        if (facts.hdr.maxCLL) peak = double(*facts.hdr.maxCLL);
        else peak = facts.hdr.masteringPeak;
    }
    if (facts.goPro && projection) {
        // No eye is cut from the two strips: the edge is the stacked frame's own.
        const std::int64_t stackedEdge =
            VideoSphere::decodeEdge(*projection, facts.width, facts.height).value_or(maxPixel);
        auto stacked = GoProMax::frame(opened.asset, facts.duration, stackedEdge, seconds);
        if (!stacked) return fail(stacked.error());
        PlatformImage::Picture picture = stacked->image;
        // The camera levels the sphere by its pose at the frame's time.
        const VideoProjection posed = VideoSphere::posed(*projection, stacked->seconds);
        if (auto geometry = VideoSphere::geometry(posed, facts.width, facts.height)) {
            // If there is no geometry or rendering fails, the flat stacked frame is kept and only
            // shrunk.
            if (auto rendered = PanoramaPoster::render(*geometry, {picture})) picture = rendered.value();
        }
        auto shrunk = PanoramaPoster::scaled(picture, maxPixel);
        if (!shrunk) return fail(Failure{shrunk.error()});
        picture = std::move(shrunk).value();
        // Only this path fills `lensSeconds`.
        return Decoded{std::move(picture), stacked->blank, std::move(opened.described.properties),
                       opened.described.format, stacked->seconds};
    }
    const Media::VideoTrack& track = opened.asset.videoTracks().front();
    // The poster is sized by the whole frame's shown size, even when one eye is cut from it
    // afterwards.
    auto found = PosterFrame::find(opened.asset, track, facts.duration, edge, facts.hdr.drawing(),
                                   PosterFrame::Shown{facts.width, facts.height}, peak, seconds);
    if (!found) return fail(Failure{found.error()});
    PlatformImage::Picture picture = found->image;
    PropertyMap properties = std::move(opened.described.properties);
    if (eye) {
        auto cut = eye->crop(picture);
        if (!cut) return fail(Failure{cut.error()});
        picture = std::move(cut).value();
        // Properties are annotated only after a successful crop, so a crop failure returns before
        // the metadata changes.
        properties = eye->annotate(std::move(properties));
    }
    if (projection) {
        std::optional<PlatformImage::Picture> view;
        // The geometry is built from the eye's size, because the cropped picture is what gets
        // rendered.
        if (auto geometry = VideoSphere::geometry(*projection, width, height)) {
            auto rendered = PanoramaPoster::render(*geometry, {picture});
            if (rendered) {
                auto shrunk = PanoramaPoster::scaled(rendered.value(), maxPixel);
                if (shrunk) view = std::move(shrunk).value();
            }
        }
        // If geometry, rendering or scaling fails, falls back to the unprojected picture shrunk to
        // `maxPixel`. Only a failure of that fallback fails the decode.
        if (!view) {
            auto shrunk = PanoramaPoster::scaled(picture, maxPixel);
            if (!shrunk) return fail(Failure{shrunk.error()});
            view = std::move(shrunk).value();
        }
        picture = std::move(*view);
    }
    return Decoded{std::move(picture), found->blank, std::move(properties), opened.described.format};
}

}  // namespace

Result<StackedFrame, Failure> goProFrame(const std::filesystem::path& path, std::int64_t maxPixel) {
    auto asset = Media::MovieAsset::open(path);
    if (!asset) return fail(Failure{MovieError{MovieError::Kind::unopenable, asset.error().text}});
    auto facts = loadFacts(asset.value());
    if (!facts) return fail(Failure{facts.error()});
    // Tested on the unstacked facts, because this path skips `open` and its height doubling. No
    // projection is needed here.
    if (!isGoProStrip(facts->width, facts->height))
        return fail(Failure{MovieError{MovieError::Kind::noFrame, "the movie isn't a GoPro MAX's two strips"}});
    auto stacked = GoProMax::frame(asset.value(), facts->duration, maxPixel, std::nullopt);
    if (!stacked) return fail(stacked.error());
    return StackedFrame{std::move(stacked->image), stacked->blank, stacked->seconds};
}

}  // namespace MovieDecoder
