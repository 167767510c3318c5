/*
 * Reads HDR facts from a video format's colour fields and extension atoms, and light levels from
 * the SEI messages of HEVC samples, then turns HDR frames into standard-range pictures. toneMapped
 * picks a Curve from playerCurve, gets lookup Tables for it through the locked least-recently-used
 * cache in tables, and maps each 16-bit pixel through those tables to 8-bit sRGB. composited first
 * rebuilds a 16-bit PQ picture from a Dolby Vision frame by reshaping, matrix conversion and PQ
 * re-encoding, then hands it to toneMapped. The only state shared between calls is that cache,
 * guarded by its mutex.
 */
#include "Decoding/HDRVideo.hpp"

#include "Support/ByteReader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <mutex>

namespace HDRVideo {
namespace {

using Media::Primaries;
using Media::Transfer;

// The return after the switch covers values outside the enumerators; Transfer::other also gives
// nothing, so facts leaves the transfer unset.
std::optional<std::string> transferName(Transfer transfer) {
    switch (transfer) {
    case Transfer::pq: return "PQ";
    case Transfer::hlg: return "HLG";
    case Transfer::other: return std::nullopt;
    }
    return std::nullopt;
}

// Each known primaries value becomes the label that properties reports; unknown and out-of-range
// values give no label.
std::optional<std::string> primariesName(Primaries primaries) {
    switch (primaries) {
    case Primaries::bt709: return "BT.709";
    case Primaries::ebu3213: return "BT.470BG";
    case Primaries::smpteC: return "SMPTE 170M";
    case Primaries::bt2020: return "BT.2020";
    case Primaries::dciP3: return "DCI-P3";
    case Primaries::p3D65: return "P3 D65";
    case Primaries::unknown: return std::nullopt;
    }
    return std::nullopt;
}

// A big-endian number of `count` bytes at `at`; 0 where the bytes run out.
std::uint32_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
    // Callers treat the 0 this gives for short input like a zero field, which they read as absent.
    ByteReader reader(bytes);
    if (!reader.seek(at)) return 0;
    auto value = reader.readUnsigned(count);
    return value ? static_cast<std::uint32_t>(*value) : 0;
}

// The first block of an extension atom, when there is one.
const std::vector<std::uint8_t>* firstBlock(const Media::VideoFormat& format, const char* type) {
    // Only the first of the blocks recorded under the type is used; the pointer is valid only as
    // long as the format is.
    auto found = format.atoms.find(type);
    if (found == format.atoms.end() || found->second.empty()) return nullptr;
    return &found->second.front();
}

// std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double value) { return std::round(value); }

// SMPTE ST 2084.
constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
// These are the reciprocals of m1 and m2, used by the decoding direction.
constexpr double inverseM1 = 6.277394636015326, inverseM2 = 0.012683313515655966;
// ITU-R BT.2100 HLG.
constexpr double hlgA = 0.17883277, hlgB = 0.28466892, hlgC = 0.559910729529562;

// Rows turn linear BT.2020 RGB into linear BT.709 RGB; toneMapped clamps the negative results of
// colours outside BT.709 to 0.
constexpr std::array<std::array<float, 3>, 3> bt2020ToBT709{{
    {1.6605f, -0.5876f, -0.0728f},
    {-0.1246f, 1.1329f, -0.0083f},
    {-0.0182f, -0.1006f, 1.1187f},
}};

// Absolute luminance in cd/m², with negatives taken as 0, to a PQ signal; 10000 cd/m² gives p = 1
// and (c1 + c2)/(1 + c3) = 1.
double pqEncode(double luminance) {
    const double y = std::max(luminance, 0.0) / 10000;
    const double p = std::pow(y, m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

// The inverse of pqEncode: signal 1 gives 10000 cd/m², and clamping the signal and the numerator
// at 0 makes dark values give 0 rather than NaN.
double pqDecode(double signal) {
    const double p = std::pow(std::max(signal, 0.0), inverseM2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), inverseM1);
}

// Only the gain table depends on the curve; scene, pq and encode come out the same for every
// curve.
std::shared_ptr<const Tables> build(const Curve& curve) {
    auto made = std::make_shared<Tables>();
    made->scene.resize(4096);
    made->pq.resize(4096);
    made->gain.resize(8192);
    made->encode.resize(4097);
    for (int i = 0; i < 4096; ++i) {
        const double x = i / 4095.0;
        double scene = 0;
        // Inverse HLG OETF from signal to scene light in 0 to 1; both branches meet at x = 0.5,
        // where 0.25/3 = 1/12.
        if (x <= 0) scene = 0;
        else if (x <= 0.5) scene = x * x / 3;
        else scene = (std::exp((x - hlgC) / hlgA) + hlgB) / 12;
        made->scene[i] = float(scene);
        // PQ EOTF written out inline; dividing by 203 puts reference white at 1.0, so signal 1
        // gives 10000/203, about 49.3.
        const double e = std::pow(x, inverseM2);
        const double y = std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), inverseM1);
        made->pq[i] = float(y * 10000 / 203);
    }
    // Entry k of gain sits at luminance 2^(logPeak·k/8191 − 14), so k = 0 is 2^-14 cd/m² and k =
    // 8191 is exactly sourcePeak.
    const double logPeak = std::log2(curve.sourcePeak) + 14;
    for (int k = 0; k < 8192; ++k) {
        const double luminance = std::exp2(logPeak * k / 8191 - 14);
        // Each entry is the shoulder output relative to SDR white divided by the input in 203
        // cd/m² units; below the knee shoulder returns its input, so with the standard curve 100
        // cd/m² gets gain 203/406 = 0.5.
        const double mapped = shoulder(luminance, curve.sourcePeak, curve.sdrWhite, curve.knee) / curve.sdrWhite;
        made->gain[k] = float(mapped / (luminance / 203));
    }
    for (int k = 0; k <= 4096; ++k) {
        const double v = k / 4096.0;
        // sRGB encoding curve: entry k holds the byte for linear value k/4096, so entry 4096 is
        // linear 1.0 and byte 255.
        const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        made->encode[k] = std::uint8_t(std::clamp(roundHalfAway(s * 255), 0.0, 255.0));
    }
    return made;
}

// Rounds to the nearest entry and clamps, so 0.5 with last 4095 picks 2048 and values out of range
// land on 0 or last.
int tableIndex(float value, int last) {
    return std::clamp(int(std::lround(value * last)), 0, last);
}

}  // namespace

// Zero fields count as absent. The mastering peak is the 32-bit field at offset 16 of the 24-byte
// mastering display record, in 0.0001 cd/m² units, so 10,000,000 gives 1000; MaxCLL is the first
// 16 bits of the content light level record.
Facts facts(const Media::VideoFormat& format) {
    Facts facts;
    facts.transfer = transferName(format.transfer);
    facts.primaries = primariesName(format.primaries);
    if (format.masteringDisplay && format.masteringDisplay->size() >= 24) {
        const std::uint32_t luminance = bigEndian(*format.masteringDisplay, 16, 4);
        if (luminance != 0) facts.masteringPeak = roundHalfAway(luminance / 10000.0 * 10000) / 10000;
    }
    if (format.contentLightLevel && format.contentLightLevel->size() >= 4) {
        const std::uint32_t level = bigEndian(*format.contentLightLevel, 0, 2);
        if (level != 0) facts.maxCLL = level;
    }
    facts.carriesHvcC = format.atoms.contains("hvcC");
    // The three Dolby Vision configuration types are tried in order and the first with at least
    // five bytes wins; the profile is the top seven bits of byte 2 and the compatibility the top
    // four bits of byte 4.
    for (const char* type : {"dvcC", "dvvC", "dvwC"}) {
        const auto* block = firstBlock(format, type);
        if (!block || block->size() <= 4) continue;
        facts.dolbyVisionProfile = (*block)[2] >> 1;
        facts.dolbyVisionCompatibility = (*block)[4] >> 4;
        break;
    }
    facts.nativeCodec = false;
    // Primaries are kept only next to a known transfer or Dolby Vision profile, so a format with
    // neither reports none.
    if (!facts.transfer && !facts.dolbyVisionProfile) facts.primaries.reset();
    return facts;
}

std::optional<std::size_t> nalLengthSize(const Media::VideoFormat& format) {
    const auto* block = firstBlock(format, "hvcC");
    if (!block || block->size() < 23) return std::nullopt;
    // The low two bits of byte 21 hold the length size minus one, so low bits 11 give 4.
    return std::size_t((*block)[21] & 3) + 1;
}

LightLevels hevcLightLevels(std::span<const std::uint8_t> sample, std::size_t lengthSize) {
    LightLevels levels;
    // Length sizes outside 1 to 4, or a sample shorter than one length prefix, give no levels.
    if (lengthSize == 0 || lengthSize > 4 || sample.size() < lengthSize) return levels;
    std::size_t offset = 0;
    // Walks the length-prefixed NAL units; a zero length or one running past the sample ends the
    // walk, keeping what was found so far.
    while (offset + lengthSize <= sample.size()) {
        const std::size_t length = bigEndian(sample, offset, lengthSize);
        if (length == 0) break;
        const std::size_t begin = offset + lengthSize;
        if (length > sample.size() - begin) break;
        auto unit = sample.subspan(begin, length);
        // NAL unit type 39, read from bits 1 to 6 of the first header byte, is a prefix SEI; both
        // header bytes are skipped.
        if (unit.size() > 2 && ((unit[0] >> 1) & 0x3F) == 39) {
            // The SEI payload with its emulation-prevention bytes removed.
            std::vector<std::uint8_t> payload;
            payload.reserve(unit.size());
            for (std::size_t i = 2; i < unit.size(); ++i) {
                // A 0x03 after two zero bytes is an emulation-prevention byte; i >= 4 limits the
                // check to bytes whose two predecessors lie past the header.
                if (i >= 4 && unit[i] == 0x03 && unit[i - 1] == 0 && unit[i - 2] == 0) continue;
                payload.push_back(unit[i]);
            }
            std::size_t at = 0;
            while (at < payload.size()) {
                // A 0x80 followed only by zeros is the RBSP trailing bits, which end the message
                // list.
                const bool trailing = payload[at] == 0x80 &&
                                      std::all_of(payload.begin() + std::ptrdiff_t(at) + 1, payload.end(),
                                                  [](std::uint8_t byte) { return byte == 0; });
                if (trailing) break;
                // Payload type and size are each a run of 0xFF bytes adding 255 apiece plus one
                // final byte, so FF FF 05 gives 515; running out of bytes fails.
                auto number = [&](std::size_t& value) {
                    value = 0;
                    while (at < payload.size() && payload[at] == 0xFF) value += 255, ++at;
                    if (at >= payload.size()) return false;
                    value += payload[at++];
                    return true;
                };
                std::size_t type = 0, size = 0;
                // A missing field or a message longer than the rest of the payload stops the scan,
                // keeping the levels already found.
                if (!number(type) || !number(size) || size > payload.size() - at) break;
                auto message = std::span<const std::uint8_t>(payload).subspan(at, size);
                // Type 144 is content light level information and 137 mastering display colour
                // volume; the size checks keep the 16-bit MaxCLL and the 32-bit peak at offset 16
                // inside the message.
                if (type == 144 && size > 3) {
                    if (std::uint32_t level = bigEndian(message, 0, 2)) levels.maxCLL = level;
                } else if (type == 137 && size > 23) {
                    if (std::uint32_t luminance = bigEndian(message, 16, 4)) levels.masteringPeak = luminance / 10000.0;
                }
                at += size;
            }
        }
        offset = begin + length;
    }
    return levels;
}

Drawing Facts::drawing() const {
    // Only a Dolby Vision profile whose compatibility id is exactly 0 is composited; other ids
    // fall through to the transfer test.
    if (dolbyVisionProfile && dolbyVisionCompatibility && *dolbyVisionCompatibility == 0) return Drawing::composited;
    if (transfer == "HLG" || transfer == "PQ") return Drawing::extendedRange;
    return Drawing::plain;
}

PropertyMap Facts::properties() const {
    PropertyMap map;
    if (!transfer && !dolbyVisionProfile) return map;
    if (transfer) map["Transfer"] = *transfer;
    if (primaries) map["Primaries"] = *primaries;
    if (masteringPeak) map["MasteringPeak"] = *masteringPeak;
    if (maxCLL) map["MaxCLL"] = *maxCLL;
    if (dolbyVisionProfile) map["DolbyVisionProfile"] = *dolbyVisionProfile;
    if (dolbyVisionCompatibility) map["DolbyVisionCompatibility"] = *dolbyVisionCompatibility;
    return map;
}

// Peaks of exactly 1000, missing, zero, negative or NaN give the standard curve; higher peaks keep
// white and knee and set the source peak to 1.3 times the peak, 13000 from 10000 on, so 4000 gives
// 5200.
Curve playerCurve(std::optional<double> peak) {
    constexpr Curve standard{406, 170, 1300};
    if (!peak || !(*peak > 0)) return standard;
    const double p = *peak;
    if (p >= 10000) return {406, 170, 13000};
    if (p == 1000) return standard;
    if (p > 1000) return {406, 170, 1.3 * p};
    // Lower peaks are floored at 100 and blend two curves by t, which is 0 at or below 400; for
    // 400 white is 0.2475·400 + 158.5 = 257.5, the knee min(180, 254.925) = 180 and the source
    // peak 392.
    const double b = std::max(p, 100.0);
    const double t = std::clamp(std::log(b / 400) / 0.9162907318741551, 0.0, 1.0);
    const double sdrWhite = 0.2475 * b + 158.5;
    const double knee = std::min(170 * t + 0.45 * b * (1 - t), 0.99 * sdrWhite);
    return {sdrWhite, knee, 1300 * t + 0.98 * b * (1 - t)};
}

// Works on PQ signals divided by the source's signal; at or below the knee it returns x, clamped
// to source, and above it a cubic Hermite spline runs from the knee to the target, so x = source
// gives u = 1 and returns target.
double shoulder(double x, double source, double target, double knee) {
    const double s = pqEncode(source);
    const double k = pqEncode(knee) / s;
    double e = pqEncode(std::min(x, source)) / s;
    if (k <= e) {
        const double t = pqEncode(target) / s;
        const double u = (e - k) / (1 - k);
        const double u2 = u * u, u3 = u2 * u;
        e = (2 * u3 - 3 * u2 + 1) * k + (u3 - 2 * u2 + u) * (1 - k) + (-2 * u3 + 3 * u2) * t;
    }
    return pqDecode(s * e);
}

// The mutex covers both lookup and building, so a missing curve is built while holding it. A hit
// moves to the front; past four entries the back one is dropped, though callers holding its
// shared_ptr keep those tables alive. Curves match by exact value.
std::shared_ptr<const Tables> tables(const Curve& curve) {
    // A few curves at most are in use at once (one per peak); the least recently used goes first.
    constexpr std::size_t cachedCurves = 4;
    static std::mutex lock;
    static std::list<std::pair<Curve, std::shared_ptr<const Tables>>> cache;
    std::lock_guard guard(lock);
    for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
        if (entry->first == curve) {
            cache.splice(cache.begin(), cache, entry);
            return cache.front().second;
        }
    }
    cache.emplace_front(curve, build(curve));
    if (cache.size() > cachedCurves) cache.pop_back();
    return cache.front().second;
}

// Only 16-bit RGB pictures are mapped; other formats and standard-signal frames give nothing, and
// HLG frames always use the default curve, whatever the peak.
std::optional<PlatformImage::Picture> toneMapped(const Media::Frame& frame, std::optional<double> peak) {
    if (frame.signal == Media::Signal::standard) return std::nullopt;
    const PlatformImage::Picture& picture = frame.picture;
    const auto& format = picture.format();
    if (format.sample != PlatformImage::Sample::uint16 || format.model != PlatformImage::ColorModel::rgb)
        return std::nullopt;
    const bool hlg = frame.signal == Media::Signal::hlg;
    const Curve curve = playerCurve(hlg ? std::nullopt : peak);
    const auto shared = tables(curve);
    const Tables& table = *shared;
    const float logPeak = float(std::log2(curve.sourcePeak) + 14);
    const float sourcePeak = float(curve.sourcePeak);

    const int width = picture.width(), height = picture.height();
    const int channels = format.channels();
    const std::size_t rowBytes = std::size_t(width) * 3;
    std::vector<std::uint8_t> out(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        // Each pixel's first three samples are read and the step is the format's channel count, so
        // a further channel is skipped.
        const auto* in = reinterpret_cast<const std::uint16_t*>(picture.row(y));
        std::uint8_t* target = out.data() + rowBytes * y;
        for (int x = 0; x < width; ++x, in += channels, target += 3) {
            float rgb[3];
            for (int c = 0; c < 3; ++c) {
                // Each 16-bit sample is quantised to one of the 4096 table entries.
                const int index = tableIndex(in[c] / 65535.0f, 4095);
                rgb[c] = hlg ? table.scene[index] : table.pq[index];
            }
            if (hlg) {
                // System gamma 1.2 at 1000 cd/m².
                const float ys = 0.2627f * rgb[0] + 0.678f * rgb[1] + 0.0593f * rgb[2];
                // Scales scene light by ys^0.2 into display light in the same 203 cd/m² units as
                // the PQ table; zero luminance gives black.
                const float g = ys > 0 ? std::pow(ys, 0.2f) * 4.9261084f : 0;
                for (float& value : rgb) value *= g;
            }
            float linear[3];
            for (int r = 0; r < 3; ++r) {
                const auto& row = bt2020ToBT709[r];
                linear[r] = std::max(row[0] * rgb[0] + row[1] * rgb[1] + row[2] * rgb[2], 0.0f);
            }
            // BT.709 luminance of the converted colour, in units of 203 cd/m².
            const float luminance = 0.2126f * linear[0] + 0.7152f * linear[1] + 0.0722f * linear[2];
            const float nits = luminance * 203;
            float factor = 1;
            // At or above the source peak the colour is scaled so its luminance becomes exactly 1;
            // below it the gain comes from the log position the table was filled with, so nits at
            // the peak give index 8191 and 2^-14 or less give 0.
            if (nits >= sourcePeak) {
                factor = 1 / luminance;
            } else if (nits > 0) {
                const float position = (std::log2(std::max(nits, 0x1p-14f)) + 14) / logPeak * 8191;
                factor = table.gain[std::clamp(int(std::lround(position)), 0, 8191)];
            }
            for (int c = 0; c < 3; ++c)
                target[c] = table.encode[std::min(int(std::lround(linear[c] * factor * 4096)), 4096)];
        }
    }
    // Rows are packed three bytes per pixel with a default PixelFormat; a picture that cannot be
    // made gives nothing.
    auto made = PlatformImage::Picture::make(width, height, PlatformImage::PixelFormat{}, rowBytes, std::move(out));
    if (!made) return std::nullopt;
    return std::move(made).value();
}

// A value picks the last piece whose lower pivot is at or below it: values under pivots[1] use
// piece 0 and values past the last pivot the last piece. A curve whose pivot count is not one more
// than its piece count leaves the value unchanged.
double reshaped(const Media::DolbyVisionMetadata::Curve& curve, double value, const double (&all)[3]) {
    if (curve.pieces.empty() || curve.pivots.size() != curve.pieces.size() + 1) return value;
    std::size_t index = 0;
    while (index + 1 < curve.pieces.size() && value >= curve.pivots[index + 1]) ++index;
    const Media::DolbyVisionMetadata::Piece& piece = curve.pieces[index];
    double result = 0;
    if (!piece.mmr) {
        result = piece.polynomial[0] + piece.polynomial[1] * value + piece.polynomial[2] * value * value;
    } else {
        // Multivariate pieces use the three components, their three pairwise products and their
        // triple product; each order k adds every coefficient times its term raised to k + 1 onto
        // the constant.
        const double terms[7] = {all[0],          all[1],          all[2],          all[0] * all[1],
                                 all[0] * all[2], all[1] * all[2], all[0] * all[1] * all[2]};
        result = piece.constant;
        for (int k = 0; k < piece.order; ++k)
            for (int j = 0; j < 7; ++j) result += piece.mmrCoefficients[k][j] * std::pow(terms[j], k + 1);
    }
    // NaN or infinite results become 0; the rest are clamped to 0 to 1.
    return std::isfinite(result) ? std::clamp(result, 0.0, 1.0) : 0.0;
}

// Needs a Dolby Vision frame with metadata and exactly three 16-bit channels.
std::optional<PlatformImage::Picture> composited(const Media::Frame& frame) {
    if (frame.signal != Media::Signal::dolbyVision || !frame.dolbyVision) return std::nullopt;
    const Media::DolbyVisionMetadata& metadata = *frame.dolbyVision;
    const PlatformImage::Picture& picture = frame.picture;
    if (picture.format().sample != PlatformImage::Sample::uint16 || picture.format().channels() != 3) return std::nullopt;

    // The LMS to RGB matrix is the inverse of the frame's RGB to LMS one.
    const double* m = metadata.rgbToLMS;
    // The inverse is the adjugate over the determinant; a non-finite determinant or one below 1e-9
    // in size gives nothing instead of huge values.
    const double determinant = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                               m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!std::isfinite(determinant) || std::fabs(determinant) < 1e-9) return std::nullopt;
    const double lmsToRGB[9] = {
        (m[4] * m[8] - m[5] * m[7]) / determinant, (m[2] * m[7] - m[1] * m[8]) / determinant,
        (m[1] * m[5] - m[2] * m[4]) / determinant, (m[5] * m[6] - m[3] * m[8]) / determinant,
        (m[0] * m[8] - m[2] * m[6]) / determinant, (m[2] * m[3] - m[0] * m[5]) / determinant,
        (m[3] * m[7] - m[4] * m[6]) / determinant, (m[1] * m[6] - m[0] * m[7]) / determinant,
        (m[0] * m[4] - m[1] * m[3]) / determinant,
    };
    const int width = picture.width(), height = picture.height();
    const std::size_t rowBytes = std::size_t(width) * 6;
    std::vector<std::uint8_t> out(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(picture.row(y));
        auto* target = reinterpret_cast<std::uint16_t*>(out.data() + rowBytes * y);
        for (int x = 0; x < width; ++x, in += 3, target += 3) {
            const double stored[3] = {in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0};
            double ipt[3];
            // Every component is reshaped from the stored values, not from those already reshaped,
            // so multivariate pieces see the original pixel.
            for (int c = 0; c < 3; ++c) ipt[c] = reshaped(metadata.curves[c], stored[c], stored);
            double lms[3];
            for (int r = 0; r < 3; ++r) {
                double encoded = 0;
                // Offsets come off before the matrix; the clamped result is a PQ signal that
                // pqDecode turns into linear cd/m².
                for (int c = 0; c < 3; ++c) encoded += metadata.yccToRGB[r * 3 + c] * (ipt[c] - metadata.yccToRGBOffset[c]);
                lms[r] = pqDecode(std::clamp(encoded, 0.0, 1.0));
            }
            for (int r = 0; r < 3; ++r) {
                const double light = lmsToRGB[r * 3] * lms[0] + lmsToRGB[r * 3 + 1] * lms[1] + lmsToRGB[r * 3 + 2] * lms[2];
                // The linear RGB is re-encoded as PQ so the picture can take the PQ path through
                // toneMapped.
                target[r] = std::uint16_t(std::lround(std::clamp(pqEncode(light), 0.0, 1.0) * 65535));
            }
        }
    }
    PlatformImage::PixelFormat format;
    format.sample = PlatformImage::Sample::uint16;
    auto signal = PlatformImage::Picture::make(width, height, format, rowBytes, std::move(out));
    if (!signal) return std::nullopt;
    // The rebuilt picture goes in as a PQ frame with no peak, so the standard curve applies.
    return toneMapped(Media::Frame{std::move(signal).value(), frame.seconds, Media::Signal::pq, std::nullopt}, std::nullopt);
}

}  // namespace HDRVideo
