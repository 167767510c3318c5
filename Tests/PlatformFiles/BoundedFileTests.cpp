// The bounded file layer: what it refuses to open (and that a FIFO never blocks it), the cap at and
// one past its limit, and the head, range and whole-file reads.
#include "Platform/Files/BoundedFile.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class BoundedFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const Bytes& bytes) {
        const auto path = folder_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    }

    TestSupport::TemporaryDirectory directory_;
    const std::filesystem::path folder_ = directory_.path();
};

Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST_F(BoundedFileTest, RefusesWhatIsNotARegularFile) {
    const std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder_ / "folder");
    const std::string file = write("file", counting(4));
    std::filesystem::create_symlink(file, folder_ / "link");
    struct Row {
        const char* name;
        std::string path;
        Files::Links links;
        Files::ErrorKind kind;
        const char* message;
    };
    const Row rows[] = {
        {"missing file", (folder_ / "missing").string(), Files::Links::follow, Files::ErrorKind::openFailed,
         "No such file or directory"},
        {"directory", (folder_ / "folder").string(), Files::Links::follow, Files::ErrorKind::notRegularFile,
         "not a regular file"},
        // Opened without blocking though no writer holds the other end.
        {"FIFO", fifo, Files::Links::follow, Files::ErrorKind::notRegularFile, "not a regular file"},
        {"device", "/dev/zero", Files::Links::follow, Files::ErrorKind::notRegularFile, "not a regular file"},
        {"NUL in the path", file + std::string(1, '\0') + "x", Files::Links::follow, Files::ErrorKind::nulInPath,
         "the path holds a NUL character"},
        {"link refused", (folder_ / "link").string(), Files::Links::refuse, Files::ErrorKind::openFailed,
         "Too many levels of symbolic links"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto opened = Files::BoundedFile::open(row.path, 1024, row.links);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, row.kind);
        EXPECT_EQ(opened.error().description(), row.message);
    }
    EXPECT_TRUE(Files::BoundedFile::open((folder_ / "link").string(), 1024));
    EXPECT_TRUE(Files::isRegularFile(file));
    EXPECT_FALSE(Files::isRegularFile(fifo));
    EXPECT_FALSE(Files::isRegularFile((folder_ / "folder").string()));
}

TEST_F(BoundedFileTest, HoldsTheWholeFileToItsCap) {
    const std::string path = write("ten", counting(10));
    struct Row {
        const char* name;
        std::uint64_t limit;
        bool fits;
    };
    const Row rows[] = {{"under the cap", 11, true}, {"at the cap", 10, true}, {"one past the cap", 9, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = Files::readWholeFile(path, row.limit);
        ASSERT_EQ(bytes.ok(), row.fits);
        if (row.fits) {
            EXPECT_EQ(*bytes, counting(10));
        } else {
            EXPECT_EQ(bytes.error().kind, Files::ErrorKind::tooLarge);
            EXPECT_EQ(bytes.error().size, 10u);
            EXPECT_EQ(bytes.error().limit, 9u);
            EXPECT_EQ(bytes.error().description(), "the file is 10 bytes, more than 9");
        }
    }
    // The head of a file past the cap can still be read, as long as the head fits the cap.
    auto opened = Files::BoundedFile::open(path, 4);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 10u);
    EXPECT_EQ(*opened->readHead(4), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(opened->readHead(5).error().kind, Files::ErrorKind::tooLarge);
}

TEST_F(BoundedFileTest, ReadsHeadsRangesAndWholeFiles) {
    const std::string path = write("hundred", counting(100));
    auto opened = Files::BoundedFile::open(path, 1000);
    ASSERT_TRUE(opened);
    struct Row {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        Bytes expected;
    };
    const Row rows[] = {
        {"head", 0, 3, {0, 1, 2}},
        {"range", 50, 2, {50, 51}},
        {"range cut by the end", 98, 10, {98, 99}},
        {"range at the end", 100, 4, {}},
        {"range past the end", 5000, 4, {}},
        {"range at the largest offset", ~std::uint64_t{0}, 4, {}},
        // A claimed length far beyond the file allocates only what the file holds.
        {"huge length", 99, ~std::size_t{0}, {99}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = opened->readRange(row.offset, row.length);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, row.expected);
    }
    EXPECT_EQ(*opened->readHead(1000), counting(100));
    EXPECT_EQ(*opened->readAll(), counting(100));
    const std::string empty = write("empty", {});
    auto none = Files::readWholeFile(empty, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BoundedFileTest, ReadsShorterWhenTheFileIsCutAfterOpening) {
    const std::string path = write("cut", counting(64));
    auto opened = Files::BoundedFile::open(path, 1000);
    ASSERT_TRUE(opened);
    std::filesystem::resize_file(path, 10);
    EXPECT_EQ(*opened->readAll(), counting(10));
}

}  // namespace
