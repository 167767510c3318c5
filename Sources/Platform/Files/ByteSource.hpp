// Random-access reading for the parsers that walk a container by its offsets (boxes, atoms,
// segments, catalog chunks), one reader whether the bytes lie in a file or in memory. A read never
// reports an error: it gives fewer bytes (or none) past the end or on a failed read, which the
// parsers judge as they judge a file cut short. A test may derive a source of its own making.
#pragma once
#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Files {

class ByteSource {
public:
    // Bytes the caller keeps alive.
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
    // Bytes the source keeps, such as a header inflated from the file.
    explicit ByteSource(std::vector<std::uint8_t>&& bytes)
        : owned_(std::move(bytes)), bytes_(owned_), size_(owned_.size()) {}
    // A file the caller keeps open, as large as it was when opened. Reads go to the file as it is
    // now: one cut since reads shorter.
    explicit ByteSource(const BoundedFile& file) : file_(&file), size_(file.size()) {}

    // A moved vector keeps its buffer, so the view of owned bytes stays right.
    ByteSource(ByteSource&& other) noexcept = default;
    ByteSource& operator=(ByteSource&&) = delete;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    virtual ~ByteSource() = default;

    std::uint64_t size() const { return size_; }
    // The bytes themselves when they are in memory, for a ByteReader over them.
    std::optional<std::span<const std::uint8_t>> inMemory() const {
        if (file_ || derived_) return std::nullopt;
        return bytes_;
    }

    // Up to `length` bytes at `offset` into `out`: how many it read.
    virtual std::size_t readInto(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
        if (file_) {
            auto count = file_->readInto(offset, out, length);
            return count ? *count : 0;
        }
        if (offset >= bytes_.size()) return 0;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size() - offset));
        std::copy_n(bytes_.data() + offset, count, out);
        return count;
    }
    std::size_t operator()(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
        return readInto(offset, out, length);
    }

    // Up to `count` bytes at `offset`, in a buffer never larger than what the source holds there.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t count) const {
        if (count == 0 || offset >= size_) return {};
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        if (!file_ && !derived_) {
            const auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
            return {start, start + static_cast<std::ptrdiff_t>(count)};
        }
        std::vector<std::uint8_t> bytes(count);
        bytes.resize(readInto(offset, bytes.data(), count));
        return bytes;
    }

    // A 32-bit number at `offset`; nothing when fewer than 4 bytes are there.
    std::optional<std::uint32_t> uint32At(std::uint64_t offset, ByteOrder order = ByteOrder::big) const {
        std::uint8_t bytes[4];
        if (readInto(offset, bytes, 4) != 4) return std::nullopt;
        return loadUInt32(std::span<const std::uint8_t, 4>(bytes), order);
    }

protected:
    // A source of `size` bytes whose reads the derived class gives.
    explicit ByteSource(std::uint64_t size) : size_(size), derived_(true) {}

private:
    const BoundedFile* file_ = nullptr;
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> bytes_;
    std::uint64_t size_ = 0;
    bool derived_ = false;
};

}  // namespace Files
