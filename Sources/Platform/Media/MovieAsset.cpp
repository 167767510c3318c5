/*
 * Opens a movie file for reading through FFmpeg and describes its tracks. `MovieAsset::open` wires
 * a heap-held State to libavformat: reads and seeks go through `readPacket` and `seekTo` on the
 * State's bounded file, and `interrupted` stops the demuxer once the processor-time deadline
 * passes. It then probes the streams under a per-stream frame-size cap and keeps QuickTime
 * palettes from the first packets. Each stream's codec parameters and side data become a
 * `VideoTrack` or `AudioTrack`, with colour tags, HDR blocks and rotation. `firstSample` later
 * seeks the same context and reads one track's first non-empty packet.
 */
#include "MovieAsset.hpp"

#include "MovieState.hpp"
#include "Support/Endian.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Media {

// `av_strerror` fills the zeroed buffer, so the text stays terminated even when no message is
// found.
std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// `avformat_close_input` leaves the custom I/O context alone, so it is freed here with its buffer.
// The buffer is freed through `io->buffer` because libavformat may have replaced the one passed at
// allocation.
MovieAsset::State::~State() {
    if (format) avformat_close_input(&format);
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

// Each entry is compared within 0.001, so small rounding in the matrix still counts. For example
// {0, 1, -1, 0} gives 1. A mirror, a scale or any other matrix falls through to 0.
int Transform::quarterTurns() const {
    auto near = [](double value, double target) { return std::fabs(value - target) < 1e-3; };
    if (near(a, 1) && near(b, 0) && near(c, 0) && near(d, 1)) return 0;
    if (near(a, 0) && near(b, 1) && near(c, -1) && near(d, 0)) return 1;
    if (near(a, -1) && near(b, 0) && near(c, 0) && near(d, -1)) return 2;
    if (near(a, 0) && near(b, -1) && near(c, 1) && near(d, 0)) return 3;
    return 0;
}

namespace {

// This is the size of the buffer handed to `avio_alloc_context`. libavformat asks `readPacket` for
// at most this many bytes at a time.
constexpr int ioBufferSize = 1 << 16;
// Movies are read a little at a time, never whole: the cap only bounds a single read.
constexpr std::uint64_t maxMovieBytes = std::uint64_t{1} << 20;
// What probing reads to learn the movie's streams, in bytes and in playing time: a hostile file
// cannot keep it reading and gathering without end.
constexpr std::int64_t maxProbeBytes = std::int64_t{5} << 20;
// This is 5 seconds expressed in AV_TIME_BASE units, which are microseconds.
constexpr std::int64_t maxAnalyzeMicroseconds = std::int64_t{5} * AV_TIME_BASE;

// The options of the decoders that probing opens, one set per stream: no frame past
// maxMovieFramePixels is allocated. Freed with the probe.
class ProbeOptions {
public:
    // One dictionary is made per stream, because `avformat_find_stream_info` takes an array
    // indexed by stream. Each dictionary sets `max_pixels` for the decoder that probing opens on
    // that stream.
    explicit ProbeOptions(unsigned streams) : options_(streams, nullptr) {
        for (AVDictionary*& options : options_) av_dict_set_int(&options, "max_pixels", maxMovieFramePixels, 0);
    }
    ProbeOptions(const ProbeOptions&) = delete;
    ProbeOptions& operator=(const ProbeOptions&) = delete;
    ~ProbeOptions() {
        for (AVDictionary*& options : options_) av_dict_free(&options);
    }
    // With no streams this returns a null pointer rather than a pointer into an empty vector.
    AVDictionary** get() { return options_.empty() ? nullptr : options_.data(); }

private:
    std::vector<AVDictionary*> options_;
};

// Called by libavformat whenever its buffer runs dry. A spent budget returns AVERROR_EXIT, which
// ends the demuxer's work. A zero-byte read is reported as end of file. A failed read passes on
// the system error, or EIO when there is none. The shared `position` moves only by the bytes
// actually read.
int readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* state = static_cast<MovieAsset::State*>(opaque);
    if (state->expired()) return AVERROR_EXIT;
    if (size <= 0) return 0;
    auto count = state->file->readInto(state->position, buffer, static_cast<std::size_t>(size));
    if (!count) return AVERROR(count.error().systemError ? count.error().systemError : EIO);
    if (count.value() == 0) return AVERROR_EOF;
    state->position += count.value();
    return static_cast<int>(count.value());
}

// This only moves `position`; the next `readPacket` reads from there. AVSEEK_SIZE reports the file
// size without moving. AVSEEK_FORCE is masked off because any position is equally cheap with
// pread. A negative target is refused, but a target past the end is accepted.
std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<MovieAsset::State*>(opaque);
    const auto size = static_cast<std::int64_t>(state->file->size());
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<std::int64_t>(state->position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    state->position = static_cast<std::uint64_t>(target);
    return target;
}

// libavformat polls this during long operations. A nonzero result makes it abandon the current
// call.
int interrupted(void* opaque) { return static_cast<MovieAsset::State*>(opaque)->expired() ? 1 : 0; }

constexpr std::uint32_t code(const char (&text)[5]) { return AtomReader::fourCharCode(text); }

// FFmpeg keeps a codec tag little-endian: the first character in the low byte.
std::uint32_t fromTag(std::uint32_t tag) {
    // Swapping the bytes puts the first character in the high byte, the order `code` builds. For
    // example, the tag of "avc1" holds 'a' in its low byte and after the swap holds it in its high
    // byte.
    return Endian::swap32(tag);
}

// All four bytes must be printable ASCII (0x20 to 0x7E). If not, the tag is taken as numeric and
// the codec fallbacks below are used instead.
bool printable(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        const unsigned c = (value >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// The media subtype of a video stream: the sample description's data format when the container has
// one, else the code the platform gives the codec.
std::uint32_t videoSubtype(const AVCodecParameters& parameters) {
    // A printable container tag wins over the codec table, so an MP4's "hev1" is kept rather than
    // becoming "hvc1".
    if (parameters.codec_tag != 0 && printable(parameters.codec_tag)) return fromTag(parameters.codec_tag);
    switch (parameters.codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO: return code("mp1v");
    case AV_CODEC_ID_MPEG2VIDEO: return code("mp2v");
    case AV_CODEC_ID_MPEG4: return code("mp4v");
    case AV_CODEC_ID_VP9: return code("vp09");
    case AV_CODEC_ID_HEVC: return code("hvc1");
    case AV_CODEC_ID_H263: return code("h263");
    case AV_CODEC_ID_H264: return code("avc1");
    case AV_CODEC_ID_AV1: return code("av01");
    case AV_CODEC_ID_MJPEG: return code("jpeg");
    case AV_CODEC_ID_PRORES: return code("apcn");
    default: break;
    }
    // Names are padded with spaces or cut to four characters. For example, "vp8" becomes "vp8 "
    // and "theora" becomes "theo".
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    std::string name = descriptor ? descriptor->name : "????";
    name.resize(4, ' ');
    return code({name[0], name[1], name[2], name[3], 0});
}

// The audio format code the platform gives each codec.
std::uint32_t audioSubtype(const AVCodecParameters& parameters) {
    // Unlike video, the codec table is checked before the container tag, so a known codec always
    // gets the platform's code whatever the file's tag.
    switch (parameters.codec_id) {
    case AV_CODEC_ID_MP2: return code(".mp2");
    case AV_CODEC_ID_MP3: return code(".mp3");
    case AV_CODEC_ID_AAC:
        if (parameters.profile == FF_PROFILE_AAC_HE) return code("aach");
        if (parameters.profile == FF_PROFILE_AAC_HE_V2) return code("aacp");
        return code("aac ");
    case AV_CODEC_ID_AC3: return code("ac-3");
    case AV_CODEC_ID_EAC3: return code("ec-3");
    case AV_CODEC_ID_ALAC: return code("alac");
    case AV_CODEC_ID_FLAC: return code("flac");
    case AV_CODEC_ID_TRUEHD: return code("mlpa");
    case AV_CODEC_ID_OPUS: return code("opus");
    case AV_CODEC_ID_AMR_NB: return code("samr");
    case AV_CODEC_ID_AMR_WB: return code("sawb");
    default: break;
    }
    // Every codec id from AV_CODEC_ID_FIRST_AUDIO up to, but not including,
    // AV_CODEC_ID_ADPCM_IMA_QT maps to "lpcm".
    if (parameters.codec_id >= AV_CODEC_ID_FIRST_AUDIO && parameters.codec_id < AV_CODEC_ID_ADPCM_IMA_QT)
        return code("lpcm");  // the PCM codecs come first among the audio codecs
    if (parameters.codec_tag != 0 && printable(parameters.codec_tag)) return fromTag(parameters.codec_tag);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    std::string name = descriptor ? descriptor->name : "????";
    name.resize(4, ' ');
    return code({name[0], name[1], name[2], name[3], 0});
}

// Only PQ and HLG are told apart; every other transfer, SDR included, is `other`.
Transfer transferOf(AVColorTransferCharacteristic transfer) {
    if (transfer == AVCOL_TRC_SMPTE2084) return Transfer::pq;
    if (transfer == AVCOL_TRC_ARIB_STD_B67) return Transfer::hlg;
    return Transfer::other;
}

Primaries primariesOf(AVColorPrimaries primaries) {
    switch (primaries) {
    case AVCOL_PRI_BT709: return Primaries::bt709;
    // FFmpeg's BT470BG primaries are reported as EBU 3213. SMPTE 170M and 240M share one set of
    // primaries and both map to `smpteC`.
    case AVCOL_PRI_BT470BG: return Primaries::ebu3213;
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M: return Primaries::smpteC;
    case AVCOL_PRI_BT2020: return Primaries::bt2020;
    case AVCOL_PRI_SMPTE431: return Primaries::dciP3;
    case AVCOL_PRI_SMPTE432: return Primaries::p3D65;
    default: return Primaries::unknown;
    }
}

// Written big-endian, high byte first; only the low 16 bits of `value` are kept.
void putU16(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void putU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    putU16(bytes, value >> 16);
    putU16(bytes, value & 0xFFFF);
}

// A rational scaled to whole units, clamped to the field's range.
std::uint32_t scaled(AVRational value, double unitsPerOne, double largest) {
    // A zero denominator, a zero, a negative or a NaN all give 0. A larger value is clamped to
    // `largest`. For example, a primary of 0.708 with 50000 units per one gives 35400, and a
    // luminance of 1000 cd/m² with 10000 units gives 10000000.
    if (value.den == 0) return 0;
    const double units = std::round(av_q2d(value) * unitsPerOne);
    if (!(units > 0)) return 0;
    return static_cast<std::uint32_t>(std::min(units, largest));
}

std::vector<std::uint8_t> masteringBlock(const AVMasteringDisplayMetadata& mastering) {
    std::vector<std::uint8_t> bytes;
    // Primaries in the order green, blue, red, as ST 2086 lists them, in units of 0.00002.
    for (int primary : {1, 2, 0}) {
        // FFmpeg stores primaries as red, green, blue (indices 0, 1, 2); the loop's order {1, 2,
        // 0} writes green, blue, red. Each primary is an x then a y coordinate.
        putU16(bytes, scaled(mastering.display_primaries[primary][0], 50000, 65535));
        putU16(bytes, scaled(mastering.display_primaries[primary][1], 50000, 65535));
    }
    putU16(bytes, scaled(mastering.white_point[0], 50000, 65535));
    putU16(bytes, scaled(mastering.white_point[1], 50000, 65535));
    // When the luminance is absent, both luminance fields are written as zero. This keeps the
    // block at 24 bytes: 12 for primaries, 4 for white point and 8 for luminance.
    putU32(bytes, mastering.has_luminance ? scaled(mastering.max_luminance, 10000, 4294967295.0) : 0);
    putU32(bytes, mastering.has_luminance ? scaled(mastering.min_luminance, 10000, 4294967295.0) : 0);
    return bytes;
}

// A Dolby Vision configuration record in the layout of a "dvcC" atom, from what the demuxer read.
std::vector<std::uint8_t> doviBlock(const AVDOVIDecoderConfigurationRecord& record) {
    // Only the first five bytes are filled; the rest stay zero.
    std::vector<std::uint8_t> bytes(24, 0);
    bytes[0] = record.dv_version_major;
    bytes[1] = record.dv_version_minor;
    // The 7-bit profile and the top bit of the 6-bit level share byte 2. For example, profile 8
    // and level 6 give (8 << 1) | 0 = 16. Byte 3 then holds (6 & 0x1F) << 3 = 48, plus the RPU, EL
    // and BL flags in its low three bits.
    bytes[2] = static_cast<std::uint8_t>((record.dv_profile & 0x7F) << 1 | ((record.dv_level >> 5) & 1));
    bytes[3] = static_cast<std::uint8_t>((record.dv_level & 0x1F) << 3 | (record.rpu_present_flag & 1) << 2 |
                                         (record.el_present_flag & 1) << 1 | (record.bl_present_flag & 1));
    // The compatibility id fills the high nibble of byte 4; its low nibble stays zero.
    bytes[4] = static_cast<std::uint8_t>((record.dv_bl_signal_compatibility_id & 0x0F) << 4);
    return bytes;
}

template <class T>
const T* sideData(const AVStream& stream, AVPacketSideDataType type, std::size_t& size) {
    // `size` receives the side data's length even when the function returns null because the data
    // is shorter than T.
    size_t length = 0;
    const std::uint8_t* data = av_stream_get_side_data(&stream, type, &length);
    size = length;
    if (!data || length < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data);
}

VideoFormat videoFormat(const AVStream& stream, const AtomReader::ByteSource* atoms) {
    const AVCodecParameters& parameters = *stream.codecpar;
    VideoFormat format;
    format.subtype = videoSubtype(parameters);
    format.transfer = transferOf(parameters.color_trc);
    format.primaries = primariesOf(parameters.color_primaries);
    if (atoms && stream.id > 0) {
        // For MP4 and QuickTime, the stsd entry found by track ID can override the subtype. Its
        // extension atoms are copied as they are stored.
        if (auto description = AtomReader::videoSampleDescription(*atoms, static_cast<std::uint32_t>(stream.id))) {
            if (description->format != 0) format.subtype = description->format;
            format.atoms = std::move(description->atoms);
        }
    }
    std::size_t size = 0;
    if (auto* mastering = sideData<AVMasteringDisplayMetadata>(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, size))
        format.masteringDisplay = masteringBlock(*mastering);
    if (auto* light = sideData<AVContentLightMetadata>(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, size)) {
        std::vector<std::uint8_t> bytes;
        // MaxCLL and MaxFALL are clamped to 16 bits and written big-endian, giving the 4-byte
        // block.
        putU16(bytes, std::min(light->MaxCLL, 65535u));
        putU16(bytes, std::min(light->MaxFALL, 65535u));
        format.contentLightLevel = std::move(bytes);
    }
    // Containers without sample descriptions still say that a stream is Dolby Vision.
    const bool hasDolbyVisionAtom =
        format.atoms.contains("dvcC") || format.atoms.contains("dvvC") || format.atoms.contains("dvwC");
    // Side data fills in "dvcC" only when the sample description carried none of the three Dolby
    // Vision atoms, so stored atoms are never doubled.
    if (!hasDolbyVisionAtom) {
        if (auto* dovi = sideData<AVDOVIDecoderConfigurationRecord>(stream, AV_PKT_DATA_DOVI_CONF, size))
            format.atoms["dvcC"].push_back(doviBlock(*dovi));
    }
    return format;
}

Transform transformOf(const AVStream& stream) {
    std::size_t size = 0;
    const auto* matrix = sideData<std::int32_t>(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
    // Fewer than nine 32-bit entries cannot be a 3 x 3 display matrix.
    if (!matrix || size < 9 * sizeof(std::int32_t)) return {};
    // The display matrix rotates counter-clockwise by this angle to show the picture upright.
    const double angle = av_display_rotation_get(matrix);
    if (!std::isfinite(angle)) return {};
    // The angle is turned into clockwise quarter turns in 0 to 3. For example, an angle of 270
    // gives lround(-3) = -3, then (-3 % 4 + 4) % 4 = 1 turn.
    const long turns = ((std::lround(-angle / 90.0) % 4) + 4) % 4;
    // An angle more than one degree from a multiple of 90 gives no rotation. For example, 45 gives
    // lround(-0.5) = -1, and |-45 + 90| = 45 is over the limit.
    if (std::fabs(-angle - 90.0 * std::lround(-angle / 90.0)) > 1) return {};
    switch (turns) {
    // These matrices are the ones `Transform::quarterTurns` reads back as 1, 2 and 3.
    case 1: return Transform{0, 1, -1, 0};
    case 2: return Transform{-1, 0, 0, -1};
    case 3: return Transform{0, -1, 1, 0};
    default: return {};
    }
}

std::optional<std::string> entry(AVDictionary* dictionary, const char* key) {
    const AVDictionaryEntry* found = av_dict_get(dictionary, key, nullptr, 0);
    // A key that is present but empty counts as absent, so the fallbacks in `metadataOf` can still
    // supply a value.
    if (!found || !found->value || !*found->value) return std::nullopt;
    return std::string(found->value);
}

Metadata metadataOf(AVDictionary* dictionary) {
    Metadata metadata;
    // Each field tries the QuickTime key first and then the generic keys in order. The first
    // non-empty value is kept.
    metadata.creationDate = entry(dictionary, "com.apple.quicktime.creationdate");
    if (!metadata.creationDate) metadata.creationDate = entry(dictionary, "date");
    if (!metadata.creationDate) metadata.creationDate = entry(dictionary, "creation_time");
    metadata.make = entry(dictionary, "com.apple.quicktime.make");
    if (!metadata.make) metadata.make = entry(dictionary, "make");
    metadata.model = entry(dictionary, "com.apple.quicktime.model");
    if (!metadata.model) metadata.model = entry(dictionary, "model");
    metadata.contentIdentifier = entry(dictionary, "com.apple.quicktime.content.identifier");
    return metadata;
}

// The palettes the first packets of paletted QuickTime streams carry, read from the packets probing
// kept (every later reading seeks first).
void keepPalettes(MovieAsset::State& state) {
    AVFormatContext& format = *state.format;
    // This is sized for every stream even when nothing is read, so indexing by stream index
    // elsewhere stays in range.
    state.palettes.resize(format.nb_streams);
    if (!std::strstr(format.iformat->name, "mov")) return;
    const bool paletted = std::any_of(format.streams, format.streams + format.nb_streams, [](const AVStream* stream) {
        const AVCodecParameters& parameters = *stream->codecpar;
        // Only a video stream of 1 to 8 bits per coded sample can be paletted.
        return parameters.codec_type == AVMEDIA_TYPE_VIDEO && parameters.bits_per_coded_sample > 0 &&
               parameters.bits_per_coded_sample <= 8;
    });
    if (!paletted) return;
    constexpr int firstPackets = 16;
    AVPacket* packet = av_packet_alloc();
    // This reads at most 16 packets of any streams. It stops early if the packet cannot be
    // allocated or a read fails.
    for (int read = 0; packet && read < firstPackets && av_read_frame(&format, packet) >= 0; ++read) {
        std::size_t size = 0;
        const std::uint8_t* palette = av_packet_get_side_data(packet, AV_PKT_DATA_PALETTE, &size);
        // The unsigned cast turns a negative index into a large one, which the size check then
        // rejects. A later palette for the same stream replaces an earlier one.
        if (palette && unsigned(packet->stream_index) < state.palettes.size())
            state.palettes[packet->stream_index].assign(palette, palette + size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

}  // namespace

void silenceLibraries() {
    static std::once_flag once;
    // `call_once` makes this a single, thread-safe setting no matter how many opens run.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

MovieAsset::MovieAsset(std::unique_ptr<State> state) : state_(std::move(state)) {}
MovieAsset::MovieAsset(MovieAsset&&) noexcept = default;
MovieAsset& MovieAsset::operator=(MovieAsset&&) noexcept = default;
MovieAsset::~MovieAsset() = default;

Result<MovieAsset, Error> MovieAsset::open(const std::filesystem::path& path, std::chrono::nanoseconds budget) {
    silenceLibraries();
    static std::once_flag bounded;
    // `av_max_alloc` is global to the process, so it is set once. Every later allocation inside
    // FFmpeg is then capped.
    std::call_once(bounded, [] { av_max_alloc(maxLibraryAllocation); });
    auto state = std::make_unique<State>();
    // The deadline is started before any reading, so opening and probing are charged to the
    // budget.
    state->deadline = ProcessorTime::Deadline::after(budget);
    auto file = Files::BoundedFile::open(path.native(), maxMovieBytes);
    if (!file) return fail(Error{file.error().description()});
    state->file.emplace(std::move(file).value());

    // The buffer must come from `av_malloc`, because libavformat may free or replace it.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
    if (!buffer) return fail(Error{"out of memory"});
    // The state pointer is passed as `opaque` to the read and seek callbacks. `State` lives on the
    // heap behind a unique_ptr, so the pointer stays valid after the asset is moved. Passing 0
    // marks the context read-only.
    state->io = avio_alloc_context(buffer, ioBufferSize, 0, state.get(), readPacket, nullptr, seekTo);
    if (!state->io) {
        // The context was never made, so `State`'s destructor cannot reach this buffer; it is
        // freed here.
        av_free(buffer);
        return fail(Error{"out of memory"});
    }
    state->format = avformat_alloc_context();
    if (!state->format) return fail(Error{"out of memory"});
    state->format->pb = state->io;
    // This flag tells libavformat that `pb` belongs to the caller, so the `State` destructor frees
    // it.
    state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    state->format->interrupt_callback = AVIOInterruptCB{interrupted, state.get()};
    state->format->probesize = maxProbeBytes;
    state->format->max_analyze_duration = maxAnalyzeMicroseconds;
    // The demuxer sees our descriptor only; the name is for nothing but its messages.
    if (int status = avformat_open_input(&state->format, "", nullptr, nullptr); status < 0) {
        // On failure `avformat_open_input` frees the context. Clearing the pointer keeps the
        // destructor from closing it a second time.
        state->format = nullptr;  // freed by the failed open
        return fail(Error{state->expired() ? "reading the file took too long" : errorText(status)});
    }
    for (unsigned index = 0; index < state->format->nb_streams; ++index) {
        const AVCodecParameters& declared = *state->format->streams[index]->codecpar;
        // The declared sizes are recorded before `avformat_find_stream_info`, with one entry per
        // stream index.
        state->declaredSizes.emplace_back(declared.width, declared.height);
    }
    ProbeOptions probing(state->format->nb_streams);
    const ProcessorTime::Duration probingStarted = ProcessorTime::thisThread();
    if (int status = avformat_find_stream_info(state->format, probing.get()); status < 0)
        return fail(Error{state->expired() ? "reading the file took too long" : errorText(status)});
    // This measures processor time on this thread only, so it agrees with the deadline's clock.
    state->probeTime = ProcessorTime::thisThread() - probingStarted;
    // This must follow probing: it reads packets from where probing left the demuxer.
    keepPalettes(*state);

    const AVFormatContext& format = *state->format;
    // AV_TIME_BASE is microseconds per second. For example, a duration of 90500000 gives 90.5
    // seconds.
    state->duration = format.duration == AV_NOPTS_VALUE ? std::nan("") : double(format.duration) / AV_TIME_BASE;
    // The name test matches the combined MP4/QuickTime demuxer, whose files carry atoms that
    // AtomReader can parse.
    const bool hasAtoms = std::strstr(format.iformat->name, "mov") != nullptr;
    const Files::ByteSource atoms(*state->file);
    for (unsigned index = 0; index < format.nb_streams; ++index) {
        const AVStream& stream = *format.streams[index];
        const AVCodecParameters& parameters = *stream.codecpar;
        // Attached pictures, such as cover art, are video streams by type but are not listed as
        // tracks.
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            VideoTrack track;
            track.stream = static_cast<int>(index);
            track.trackID = stream.id > 0 ? static_cast<std::uint32_t>(stream.id) : 0;
            track.naturalWidth = parameters.width;
            track.naturalHeight = parameters.height;
            track.transform = transformOf(stream);
            // The average frame rate is preferred; `r_frame_rate` is used only when the average is
            // not a positive fraction. If neither is usable, the rate stays 0.
            AVRational rate = stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0 ? stream.avg_frame_rate
                                                                                              : stream.r_frame_rate;
            if (rate.num > 0 && rate.den > 0) track.nominalFrameRate = av_q2d(rate);
            track.format = videoFormat(stream, hasAtoms ? &atoms : nullptr);
            state->videoTracks.push_back(std::move(track));
        } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioTrack track;
            track.subtype = audioSubtype(parameters);
            track.channels = parameters.ch_layout.nb_channels;
            track.sampleRate = parameters.sample_rate;
            // A bitmap is given only for a native-order layout with a nonzero mask. Custom or
            // unspecified layouts leave it empty.
            if (parameters.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && parameters.ch_layout.u.mask != 0)
                track.channelBitmap = parameters.ch_layout.u.mask;
            state->audioTracks.push_back(track);
        }
    }
    state->metadata = metadataOf(format.metadata);
    return MovieAsset(std::move(state));
}

double MovieAsset::duration() const { return state_->duration; }
const std::vector<VideoTrack>& MovieAsset::videoTracks() const { return state_->videoTracks; }
const std::vector<AudioTrack>& MovieAsset::audioTracks() const { return state_->audioTracks; }
const Metadata& MovieAsset::metadata() const { return state_->metadata; }
bool MovieAsset::expired() const { return state_->expired(); }

std::optional<std::vector<std::uint8_t>> MovieAsset::firstSample(const VideoTrack& track) {
    constexpr int maxTrackSamples = 8;
    constexpr int maxPackets = 256;  // of every track together
    AVFormatContext* format = state_->format;
    const AVStream& stream = *format->streams[track.stream];
    // The seek target is in the stream's own time base. A stream with no start time is sought to
    // 0.
    const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    // A plain backward seek lands on a keyframe. If that fails, AVSEEK_FLAG_ANY allows any frame
    // before giving up.
    if (av_seek_frame(format, track.stream, start, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format, track.stream, start, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        return std::nullopt;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes;
    int seen = 0;
    // Packets of other streams count toward the 256 but not toward the track's 8. The loop ends at
    // the first non-empty packet of the track.
    for (int read = 0; read < maxPackets && seen < maxTrackSamples && !bytes; ++read) {
        if (av_read_frame(format, packet) < 0) break;
        if (packet->stream_index == track.stream) {
            ++seen;
            if (packet->size > 0) bytes = std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // The result is empty when no packet of the track with data was found within those limits.
    return bytes;
}

}  // namespace Media
