/*
 * Decodes raw DEFLATE with zlib under a hard bound on output, in two forms. inflateRaw decodes one
 * buffer in a single call into a vector allocated at full capacity and then trimmed. RawInflater
 * keeps one z_stream alive across calls: step appends bounded output, inputUsed tells when the
 * current input is spent, and supply hands over the next piece. Both feed zlib slices no larger
 * than sliceLimit, since zlib counts in uInt.
 */
#include "Platform/Compression/Compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace PlatformCompression {

namespace {

// zlib counts in uInt; larger inputs are fed in slices of this size.
constexpr std::size_t sliceLimit = UINT_MAX / 2;

}  // namespace

std::optional<std::vector<std::uint8_t>> inflateRaw(std::span<const std::uint8_t> data, std::size_t capacity) {
    if (capacity == 0) return std::vector<std::uint8_t>{};
    z_stream stream{};
    // A negative window size selects raw DEFLATE, with no zlib or gzip header expected.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> output(capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    int status = Z_OK;
    // The loop ends on Z_STREAM_END, on any error status, or once the output is full.
    while (status == Z_OK && produced < capacity) {
        std::size_t inputSlice = std::min(data.size() - consumed, sliceLimit);
        std::size_t outputSlice = std::min(capacity - produced, sliceLimit);
        stream.next_in = const_cast<Bytef*>(data.data() + consumed);
        stream.avail_in = static_cast<uInt>(inputSlice);
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>(outputSlice);
        status = inflate(&stream, Z_NO_FLUSH);
        // Progress is what zlib left unused; with a 100-byte slice and avail_in 40 afterwards, 60
        // bytes were consumed.
        consumed += inputSlice - stream.avail_in;
        produced += outputSlice - stream.avail_out;
        // Without progress on either side the stream is cut short; keep what it gave.
        if (status == Z_BUF_ERROR || (status == Z_OK && inputSlice == stream.avail_in && outputSlice == stream.avail_out)) break;
    }
    inflateEnd(&stream);
    // Z_BUF_ERROR and Z_OK are not failures here, so a stream cut short or one that filled the
    // capacity keeps its bytes.
    if (status == Z_DATA_ERROR || status == Z_MEM_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) return std::nullopt;
    if (produced == 0) return std::nullopt;
    output.resize(produced);
    return output;
}

struct RawInflater::Stream {
    z_stream z{};
    std::span<const std::uint8_t> data;
    std::size_t consumed = 0;
    bool finished = false;
};

RawInflater::RawInflater() : stream_(std::make_unique<Stream>()) {}

RawInflater::~RawInflater() {
    inflateEnd(&stream_->z);
}

std::unique_ptr<RawInflater> RawInflater::create(std::span<const std::uint8_t> data) {
    std::unique_ptr<RawInflater> inflater(new RawInflater());
    if (inflateInit2(&inflater->stream_->z, -MAX_WBITS) != Z_OK) {
        // inflateEnd on a stream that never initialised is harmless: zlib checks its state.
        return nullptr;
    }
    inflater->stream_->data = data;
    return inflater;
}

RawInflater::State RawInflater::step(std::vector<std::uint8_t>& output, std::size_t limit) {
    Stream& s = *stream_;
    if (s.finished) return State::ended;
    limit = std::min(limit, sliceLimit);
    // A zero limit returns without touching the stream, and the state stays resumable.
    if (limit == 0) return State::more;
    std::size_t start = output.size();
    // Output grows by the whole limit and is trimmed after inflate; with start 10, limit 100 and
    // avail_out 70 left, the size becomes 40.
    output.resize(start + limit);
    std::size_t inputSlice = std::min(s.data.size() - s.consumed, sliceLimit);
    s.z.next_in = const_cast<Bytef*>(s.data.data() + s.consumed);
    s.z.avail_in = static_cast<uInt>(inputSlice);
    s.z.next_out = output.data() + start;
    s.z.avail_out = static_cast<uInt>(limit);
    int status = inflate(&s.z, Z_NO_FLUSH);
    // consumed advances so that the next step resumes inside the same input.
    s.consumed += inputSlice - s.z.avail_in;
    output.resize(start + (limit - s.z.avail_out));
    switch (status) {
        case Z_STREAM_END:
            s.finished = true;
            return State::ended;
        case Z_OK:
            return State::more;
        case Z_BUF_ERROR:
            // No progress possible: the input ran out before the stream's end.
            return output.size() > start ? State::more : State::failed;
        default:
            return State::failed;
    }
}

bool RawInflater::inputUsed() const { return stream_->consumed >= stream_->data.size(); }

void RawInflater::supply(std::span<const std::uint8_t> data) {
    // Only the input is replaced; the z_stream keeps its decoding state, so the stream continues
    // rather than restarts.
    stream_->data = data;
    stream_->consumed = 0;
}

}  // namespace PlatformCompression
