// Writing files that replace others: every byte written whatever the device takes at a time, a
// write of no byte taken as a full device, the flushes of files and folders, and a replacement that
// spares a file it must not replace.
#include "Platform/Files/AtomicSwap.hpp"
#include "Platform/Files/DurableWrite.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DurableWrite, WritesEveryByteAndFailsWhenTheDeviceTakesNone) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
    // What each call of the device does: take up to n bytes (n > 0), take none (0), or fail with
    // an error (-errno); the script repeats its last step.
    struct Row {
        const char* name;
        std::vector<int> script;
        int error;
        std::size_t taken;
    } rows[] = {
        {"all at once", {7}, 0, 7},
        {"a byte at a time", {1}, 0, 7},
        {"interrupted, then all", {-EINTR, 3, -EINTR, 7}, 0, 7},
        {"nothing taken at first", {0}, ENOSPC, 0},
        {"nothing taken half way", {4, 0}, ENOSPC, 4},
        {"a failing device", {2, -EIO}, EIO, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> device;
        std::size_t call = 0;
        int calls = 0;
        auto write = [&](int, const void* data, std::size_t count) -> ssize_t {
            // A write that spins would never end: the test stops it.
            if (++calls > 100) return -1;
            const int step = row.script[std::min(call++, row.script.size() - 1)];
            if (step < 0) {
                errno = -step;
                return -1;
            }
            const std::size_t take = std::min<std::size_t>(count, static_cast<std::size_t>(step));
            const auto* first = static_cast<const std::uint8_t*>(data);
            device.insert(device.end(), first, first + take);
            return static_cast<ssize_t>(take);
        };
        EXPECT_EQ(DurableWrite::writeAllWith(write, 3, bytes), row.error);
        EXPECT_LE(calls, 100);
        EXPECT_EQ(device, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + row.taken));
    }
}

TEST(DurableWrite, FlushesFilesAndTheirFolders) {
    TestSupport::TemporaryDirectory directory;
    const auto file = directory.path() / "picture.jpg";
    std::ofstream(file) << "x";
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(DurableWrite::flush(descriptor), 0);
    ::close(descriptor);
    // A pipe cannot be flushed and has nothing to flush.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(DurableWrite::flush(ends[1]), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(DurableWrite::flush(-1), EBADF);

    EXPECT_EQ(DurableWrite::flushFolderOf(file.c_str()), 0);
    EXPECT_EQ(DurableWrite::flushFolderOf("picture.jpg"), 0);  // the current folder
    EXPECT_EQ(DurableWrite::flushFolderOf("/picture.jpg"), 0);
    EXPECT_EQ(DurableWrite::flushFolderOf((directory.path() / "missing" / "picture.jpg").c_str()), ENOENT);
}

// A replacement told to spare a file never renames onto it: not onto another name of it, nor onto
// a link to it, nor when the target's folder was swapped for a link to the spared file's folder
// before it was opened. Swapped after it was opened, the folder opened is the one written.
TEST(DurableWrite, AReplacementNeverPutsTheSparedFileOutOfPlace) {
    TestSupport::TemporaryDirectory directory;
    const auto root = directory.path();
    std::filesystem::create_directories(root / "originals");
    std::filesystem::create_directories(root / "out");
    const auto original = root / "originals" / "photo.jpg";
    std::ofstream(original) << "original";
    const auto spare = Files::identityOf(original.string());
    ASSERT_TRUE(spare);
    std::filesystem::create_hard_link(original, root / "out" / "hard.jpg");
    std::filesystem::create_symlink(original, root / "out" / "link.jpg");
    std::ofstream(root / "out" / "other.jpg") << "other";
    std::filesystem::create_symlink(root / "originals", root / "elsewhere");
    // Exchanges "out" with the link to the originals' folder, as renameat2 does it.
    const auto exchangeFolders = [&] {
        ASSERT_EQ(AtomicSwap::swap((root / "out").string(), (root / "elsewhere").string()), 0);
    };

    struct Row {
        const char* name;
        std::filesystem::path target;
        bool swapBeforeBegin;
        bool swapAfterBegin;
        bool isSpared;
    } rows[] = {
        {"another name of the spared file", root / "out" / "hard.jpg", false, false, true},
        {"a link to the spared file", root / "out" / "link.jpg", false, false, true},
        {"another file", root / "out" / "other.jpg", false, false, false},
        {"no file yet", root / "out" / "new.jpg", false, false, false},
        {"the folder a link to the spared file's folder when opened", root / "out" / "photo.jpg", true, false, true},
        {"the folder swapped for that link once opened", root / "out" / "photo.jpg", false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.swapBeforeBegin) exchangeFolders();
        auto replacement = DurableWrite::Replacement::begin(row.target.string(), 0600);
        ASSERT_TRUE(replacement);
        if (row.swapBeforeBegin) exchangeFolders();
        if (row.swapAfterBegin) exchangeFolders();
        EXPECT_EQ(replacement->targetIs(*spare), row.isSpared);
        ASSERT_EQ(::write(replacement->descriptor(), "new", 3), 3);
        EXPECT_EQ(replacement->place(&*spare), row.isSpared ? EEXIST : 0);
        if (row.swapAfterBegin) {
            // Written into the folder that was opened, which now has the other name.
            EXPECT_EQ(contents(root / "elsewhere" / "photo.jpg"), "new");
            exchangeFolders();
        }
        EXPECT_EQ(contents(original), "original");
    }
    EXPECT_EQ(contents(root / "out" / "other.jpg"), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(root / "out" / "link.jpg"));
    // Nothing of the refused replacements is left in either folder.
    for (const auto& folder : {root / "out", root / "originals"})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(AtomicSwap, ExchangesFilesFoldersAndLinksAcrossFolders) {
    TestSupport::TemporaryDirectory directory;
    const auto root = directory.path();
    std::filesystem::create_directories(root / "one");
    std::filesystem::create_directories(root / "two" / "inner");
    std::ofstream(root / "one" / "a") << "first";
    std::ofstream(root / "two" / "b") << "second";
    ASSERT_EQ(AtomicSwap::swap((root / "one" / "a").string(), (root / "two" / "b").string()), 0);
    EXPECT_EQ(contents(root / "one" / "a"), "second");
    EXPECT_EQ(contents(root / "two" / "b"), "first");
    // A folder and a link (never followed) trade places as well.
    std::filesystem::create_symlink("/dev/zero", root / "one" / "link");
    ASSERT_EQ(AtomicSwap::swap((root / "one" / "link").string(), (root / "two" / "inner").string()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root / "one" / "link"));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "two" / "inner"));
    EXPECT_EQ(AtomicSwap::swap((root / "one" / "a").string(), (root / "one" / "missing").string()), ENOENT);
}

}  // namespace
