/*
 * Tests CutShort's judgment of whether a picture file was cut off before its end, format by
 * format. It covers JPEG marker segments and scan data, PNG chunks and whether their zlib image
 * data inflates, JPEG 2000 codestreams inside jp2 boxes, and ISO box files such as HEIC. Small
 * helpers build big-endian fields, PNG chunks and zlib streams in memory. Later tests pass a path,
 * an open BoundedFile whose name has been removed, and 128 MiB sparse files checked in a forked
 * child so that its peak memory can be read.
 */
#include "Decoding/CutShort.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes be32(std::uint32_t value) {
    // Writes the most significant byte first; for example, 13 gives {0, 0, 0, 13}.
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// SOI, an APP0 segment, a start-of-scan header, then `data` bytes of coded data.
Bytes jpegWithScan(std::size_t data) {
    // The APP0 length of 4 counts its own two length bytes plus the two letters, so the
    // start-of-scan marker follows directly.
    Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xDA, 0x00, 0x03, 0x01};
    // The filler byte 0x12 is never 0xFF, so no coded byte can be read as a marker.
    bytes.insert(bytes.end(), data, 0x12);
    return bytes;
}

Bytes zlibOf(const Bytes& raw) {
    // compressBound gives the worst-case size, compress rewrites size to the real length, and the
    // buffer is then trimmed to it.
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    // Four zero bytes stand where a PNG chunk's CRC goes.
    return cat({be32(static_cast<std::uint32_t>(data.size())), text(type), data, {0, 0, 0, 0}});
}

const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

TEST(CutShort, JPEGMarkers) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool cutShort;
    };
    // The segment declares 0x64, which is 100 bytes, but only 50 zero bytes follow, so the file
    // stops inside the segment.
    Bytes longSegment = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x64};
    longSegment.insert(longSegment.end(), 50, 0);
    // The expectations: one byte of scan data counts as cut short, but two do not. End of image
    // where a marker is due, and a segment length of 1, are not cut short. A file that ends inside
    // fill bytes is cut short. Bytes that do not start with the JPEG start marker answer false.
    const Row rows[] = {
        {"scan with 1 byte of data", jpegWithScan(1), true},
        {"scan with 2 bytes of data", jpegWithScan(2), false},
        {"segment claims 100 bytes, 50 remain", longSegment, true},
        {"end of image where a marker is due", {0xFF, 0xD8, 0xFF, 0xD9, 0x00}, false},
        {"segment length of 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}, false},
        {"stops inside the marker fill", {0xFF, 0xD8, 0xFF, 0xFF}, true},
        {"not a JPEG", {0x00, 0xD8, 0xFF, 0xD9}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CutShort::jpegEndsEarly(row.bytes), row.cutShort);
    }
}

TEST(CutShort, PNGChunksAndTheirImageData) {
    const Bytes header = pngChunk("IHDR", Bytes(13, 0));
    const Bytes stream = zlibOf(Bytes(5000, 7));
    const Bytes halfStream(stream.begin(), stream.begin() + stream.size() / 2);
    // The signature plus a single length field is 12 bytes, which stops inside the first chunk's
    // header.
    EXPECT_TRUE(CutShort::pngEndsEarly(cat({pngSignature, {0, 0, 0, 13}})));  // 12 bytes
    // A whole stream with no IEND chunk is not judged cut short.
    EXPECT_FALSE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", stream)})));  // no IEND
    EXPECT_TRUE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", halfStream)})));
    // The same half stream followed by an IEND chunk answers false.
    EXPECT_FALSE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", halfStream), pngChunk("IEND", {})})));
    // The IDAT length field claims 1000 bytes, but only 10 follow.
    Bytes claimsMore = cat({pngSignature, header, be32(1000), text("IDAT"), Bytes(10, 1)});
    EXPECT_TRUE(CutShort::pngEndsEarly(claimsMore));
}

TEST(CutShort, PNGJudgedAsFarAsThePictureRead) {
    // Rows that hardly compress, their stream cut in half: a picture made from the first
    // 4000 bytes they inflate to (an interlaced PNG's early passes) had all it read; one that needed
    // 15000 did not.
    Bytes rows(20000);
    std::uint32_t state = 12345;
    // A fixed seed gives the same bytes on every run; taking the top byte of each step makes data
    // that zlib can hardly shrink, so half the stream inflates to only part of the rows.
    for (auto& byte : rows) byte = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 24);
    const Bytes stream = zlibOf(rows);
    const Bytes cut = cat({pngSignature, pngChunk("IHDR", Bytes(13, 0)),
                           pngChunk("IDAT", Bytes(stream.begin(), stream.begin() + stream.size() / 2))});
    // With no count given, the whole stream must inflate, so the half stream is cut short.
    EXPECT_TRUE(CutShort::pngEndsEarly(cut));
    EXPECT_FALSE(CutShort::pngEndsEarly(cut, 4000));
    EXPECT_TRUE(CutShort::pngEndsEarly(cut, 15000));
    // A chunk that claims more than the file holds is a cut file however little was read.
    EXPECT_TRUE(CutShort::pngEndsEarly(Bytes(cut.begin(), cut.end() - 100), 10));
}

TEST(CutShort, JPEG2000AndBoxes) {
    // The 12-byte JPEG 2000 signature box.
    const Bytes jp2 = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    // A jp2c box whose size is 0 runs to the end of the file. The codestream in it is judged cut
    // short without the closing FF D9 and whole with it.
    EXPECT_TRUE(CutShort::jpeg2000EndsEarly(cat({jp2, be32(0), text("jp2c"), {0xFF, 0x4F, 1, 2, 3}})));
    EXPECT_FALSE(CutShort::jpeg2000EndsEarly(cat({jp2, be32(0), text("jp2c"), {0xFF, 0x4F, 0xFF, 0xD9}})));
    // A bare codestream with no boxes is judged the same way.
    EXPECT_FALSE(CutShort::jpeg2000EndsEarly(Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0xFF, 0xD9}));
    EXPECT_TRUE(CutShort::jpeg2000EndsEarly(Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0}));

    // An ftyp box of 16 bytes: the size, "ftyp", the brand "heic" and "mif1".
    const Bytes ftyp = cat({be32(16), text("ftypheic"), text("mif1")});
    // An mdat box claiming 4000 bytes with only 100 present overruns the file.
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(4000), text("mdat"), Bytes(100, 0)}), 0), true);
    // A whole 12-byte mdat box followed by five stray bytes still answers false.
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(12), text("mdat"), Bytes(4, 0), Bytes(5, 0)}), 0), false);
    // A box type that holds the byte 0x01 gives nullopt: no judgment is made.
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(12), {'m', 'd', 0x01, 't'}, Bytes(4, 0)}), 0), std::nullopt);
}

TEST(CutShort, FilesAreReadOnlyForTheTypesThatHaveATest) {
    TestSupport::TemporaryDirectory folder;
    TestSupport::writeBytes(folder / "short.jpg", jpegWithScan(1));
    EXPECT_TRUE(CutShort::endsEarly(folder / "short.jpg", "public.jpeg"));
    // The same cut JPEG bytes answer false under public.tiff, and a missing file answers false
    // rather than failing.
    EXPECT_FALSE(CutShort::endsEarly(folder / "short.jpg", "public.tiff"));
    EXPECT_FALSE(CutShort::endsEarly(folder / "missing.jpg", "public.jpeg"));
    // A bare JPEG XL codestream has no box signature: not cut short.
    TestSupport::writeBytes(folder / "bare.jxl", {0xFF, 0x0A, 1, 2});
    EXPECT_FALSE(CutShort::endsEarly(folder / "bare.jxl", "public.jpeg-xl"));
}

// A file already open is tested through its own descriptor, whatever has become of its name.
TEST(CutShort, AnOpenFileIsReadThroughItsDescriptor) {
    TestSupport::TemporaryDirectory folder;
    const Bytes ftyp = cat({be32(16), text("ftypheic"), text("mif1")});
    // PNG image data split over chunks: the stream is followed from one chunk into the next.
    const Bytes stream = zlibOf(Bytes(200000, 7));
    // piece wraps the stream bytes from `from` up to, but not including, `to` in an IDAT chunk.
    // The first piece is one byte, so a chunk boundary falls inside the zlib header.
    const auto piece = [&stream](std::size_t from, std::size_t to) {
        return pngChunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    const std::size_t third = stream.size() / 3;
    const Bytes pngHead = cat({pngSignature, pngChunk("IHDR", Bytes(13, 0))});
    // large.heic uses box size 1, so a 64-bit size follows; it claims 40 bytes where only 24 are
    // present.
    struct Row {
        const char* name;
        Bytes bytes;
        const char* identifier;
        bool cutShort;
    } rows[] = {
        {"short.jpg", jpegWithScan(1), "public.jpeg", true},
        {"whole.jpg", jpegWithScan(2), "public.jpeg", false},
        {"cut.heic", cat({ftyp, be32(4000), text("mdat"), Bytes(100, 0)}), "public.heic", true},
        {"whole.heic", cat({ftyp, be32(12), text("mdat"), Bytes(4, 0)}), "public.heic", false},
        {"large.heic", cat({ftyp, be32(1), text("mdat"), be32(0), be32(40), Bytes(8, 0)}), "public.heic", true},
        {"tiff.jpg", jpegWithScan(1), "public.tiff", false},
        {"split.png", cat({pngHead, piece(0, 1), piece(1, third), piece(third, stream.size())}), "public.png", false},
        {"split-cut.png", cat({pngHead, piece(0, 1), piece(1, third), piece(third, 2 * third)}), "public.png", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::writeBytes(folder / row.name, row.bytes);
        auto file = Files::BoundedFile::open((folder / row.name).string(), 1 << 20);
        ASSERT_TRUE(file.ok());
        // The name is removed only after opening, so a correct answer shows that endsEarly read
        // through the descriptor and not the path.
        std::filesystem::remove(folder / row.name);
        EXPECT_EQ(CutShort::endsEarly(*file, row.identifier), row.cutShort);
    }
}

// A 128 MiB file is tested without being held: boxes header by header, a JPEG's coded data and a
// PNG's image data through a window (the peak is read from a child's resource usage). Under
// AddressSanitizer the child starts larger, so the bound there only stays below the file's size.
#if defined(__SANITIZE_ADDRESS__)
constexpr long peakKilobytes = 112 * 1024;
#else
// 64 MiB is half the file's size, so any check that loaded the whole file would exceed it.
constexpr long peakKilobytes = 64 * 1024;
#endif
TEST(CutShort, LargeFilesAreWalkedWithoutBeingHeld) {
    TestSupport::TemporaryDirectory folder;
    const Bytes header = pngChunk("IHDR", Bytes(13, 0));
    // The HEIC row's 64-bit mdat size is 2^32 bytes, far past the 128 MiB file. The PNG's IDAT
    // claims 127 MiB, which does fit, so its data has to be followed through the file.
    struct Row {
        const char* name;
        const char* identifier;
        Bytes head;  // then zeros up to 128 MiB
        bool cutShort;
    } rows[] = {
        {"sparse.heic", "public.heic", cat({be32(16), text("ftypheic"), text("mif1"), be32(1), text("mdat"), be32(1), be32(0)}), true},
        {"sparse.jpg", "public.jpeg", jpegWithScan(16), false},
        {"sparse.png", "public.png", cat({pngSignature, header, be32(127u << 20), text("IDAT"), {0x78, 0x9C}}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / row.name;
        TestSupport::writeBytes(path, row.head);
        // truncate extends the file with zeros up to 128 MiB without writing them.
        ASSERT_EQ(::truncate(path.c_str(), off_t{128} << 20), 0);
        // Forking keeps the peak measured to this one check, apart from whatever the test process
        // held before.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports its answer through its exit code; _exit leaves without running the
        // parent's exit handlers.
        if (child == 0) _exit(CutShort::endsEarly(path, row.identifier) ? 0 : 1);
        int status = 0;
        rusage usage{};
        // wait4 returns the child's resource usage, whose ru_maxrss is its peak resident size in
        // kilobytes.
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) == 0, row.cutShort);
        EXPECT_LT(usage.ru_maxrss, peakKilobytes) << "kilobytes";
    }
}

}  // namespace
