// Raw DEFLATE (no zlib or gzip wrapper) decoding with a hard bound on what it produces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace PlatformCompression {

// Decodes a whole raw DEFLATE stream into at most `capacity` bytes in one call. A stream that
// decodes to more is cut at the capacity; a damaged stream, or one that yields nothing, gives
// nothing. A capacity of 0 gives empty bytes without looking at the data.
std::optional<std::vector<std::uint8_t>> inflateRaw(std::span<const std::uint8_t> data, std::size_t capacity);

// Decodes a raw DEFLATE stream step by step, so a caller can stop as soon as it has what it needs
// instead of paying for (or being flooded by) the whole stream.
class RawInflater {
public:
    // Nothing when the decoder cannot be set up. The data must outlive the inflater.
    static std::unique_ptr<RawInflater> create(std::span<const std::uint8_t> data);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    enum class State { more, ended, failed };
    // Appends at most `limit` decoded bytes to `output`; `ended` and `failed` are final.
    State step(std::vector<std::uint8_t>& output, std::size_t limit);
    // Whether the data given so far has all gone into the decoder.
    bool inputUsed() const;
    // The next piece of a stream whose data so far is used up: decoding goes on where it stopped.
    // The data must outlive its use, as at create().
    void supply(std::span<const std::uint8_t> data);

private:
    RawInflater();
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace PlatformCompression
