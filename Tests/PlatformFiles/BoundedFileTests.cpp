// The bounded file layer: what it refuses to open (and that a FIFO never blocks it), the cap at and
// one past its limit, and the head, range and whole-file reads.
#include "Platform/Files/BoundedFile.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh temporary folder; folder_ is declared after directory_, so it is
// initialised from the folder already made.
class BoundedFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const Bytes& bytes) {
        const auto path = folder_ / name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned; an existing file is overwritten.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    }

    TestSupport::TemporaryDirectory directory_;
    const std::filesystem::path folder_ = directory_.path();
};

// Byte i holds i modulo 256, so a read's contents show which offsets it came from:
// counting(100)[50] is 50.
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
    // The limit of 1024 is above every file here, so each refusal comes from the kind of file, not
    // its size.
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
    // Opening for the descriptor alone takes the same steps.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("descriptor only: ") + row.name);
        auto opened = Files::openRegular(row.path, row.links);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, row.kind);
        EXPECT_EQ(opened.error().description(), row.message);
    }
    // With the default links argument, the link opens as the file it points to.
    EXPECT_TRUE(Files::openRegular(file));
    EXPECT_TRUE(Files::BoundedFile::open((folder_ / "link").string(), 1024));
    EXPECT_TRUE(Files::isRegularFile(file));
    EXPECT_FALSE(Files::isRegularFile(fifo));
    EXPECT_FALSE(Files::isRegularFile((folder_ / "folder").string()));
}

// The kernel's pseudo files pass fstat as regular files of size 0 or 4096, and some give what they
// read to one reader only (/proc/kmsg): each way in refuses them as not regular files. Files stored
// on tmpfs, the test's own folder's file system and the root's are read as ever.
TEST_F(BoundedFileTest, RefusesTheKernelsPseudoFilesAndReadsStoredOnes) {
    for (const std::string path : {"/proc/self/status", "/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled",
                                   "/sys/devices/system/cpu/online"}) {
        // Paths absent here are skipped; std::filesystem reports the rest as regular files, as the
        // refused ones pass a plain stat check.
        if (!std::filesystem::is_regular_file(path)) continue;
        SCOPED_TRACE(path);
        // A limit of 1 MiB rules out size as the reason for refusing.
        auto opened = Files::BoundedFile::open(path, 1 << 20);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Files::ErrorKind::notRegularFile);
        EXPECT_EQ(opened.error().description(), "not a regular file");
        EXPECT_FALSE(Files::openRegular(path));
        EXPECT_FALSE(Files::readWholeFile(path, 1 << 20));
        EXPECT_FALSE(Files::BoundedFile::adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 1 << 20));
        EXPECT_FALSE(Files::isRegularFile(path));
        EXPECT_FALSE(Files::regularFileStatus(path));
        // The descriptor overloads are checked on their own descriptor, closed by hand afterwards.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_FALSE(Files::isRegularFile(descriptor));
        EXPECT_FALSE(Files::regularFileStatus(descriptor));
        ::close(descriptor);
    }
    std::vector<std::string> stored{write("stored", counting(100))};
    if (std::filesystem::is_directory("/dev/shm")) {
        // The process id keeps parallel runs from writing the same tmpfs file.
        const std::string shm = "/dev/shm/bounded-file-" + std::to_string(::getpid());
        std::ofstream(shm, std::ios::binary).write("tmpfs", 5);
        stored.push_back(shm);
    }
    for (const auto& path : stored) {
        SCOPED_TRACE(path);
        auto bytes = Files::readWholeFile(path, 1 << 20);
        ASSERT_TRUE(bytes) << bytes.error().description();
        EXPECT_FALSE(bytes->empty());
        EXPECT_TRUE(Files::isRegularFile(path));
        EXPECT_TRUE(Files::regularFileStatus(path));
        // A descriptor's own link in /proc names the stored file, and opens it.
        auto opened = Files::openRegular(path);
        ASSERT_TRUE(opened);
        // A /proc/self/fd link lies under /proc yet must open, since it resolves to the stored
        // file.
        EXPECT_TRUE(Files::openRegular("/proc/self/fd/" + std::to_string(opened->get())));
        EXPECT_TRUE(Files::isRegularFile("/proc/self/fd/" + std::to_string(opened->get())));
    }
    // The tmpfs file lies outside the temporary folder, so it is removed here, only when it was
    // made.
    if (stored.size() > 1) std::filesystem::remove(stored.back());
}

TEST_F(BoundedFileTest, HoldsTheWholeFileToItsCap) {
    const std::string path = write("ten", counting(10));
    struct Row {
        const char* name;
        std::uint64_t limit;
        bool fits;
    };
    // Ten bytes against limits 11, 10 and 9: equal to the limit still fits, one byte over does
    // not.
    const Row rows[] = {{"under the cap", 11, true}, {"at the cap", 10, true}, {"one past the cap", 9, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = Files::readWholeFile(path, row.limit);
        ASSERT_EQ(bytes.ok(), row.fits);
        if (row.fits) {
            EXPECT_EQ(*bytes, counting(10));
        } else {
            EXPECT_EQ(bytes.error().kind, Files::ErrorKind::tooLarge);
            // The error carries the file's size and the limit, and the description is built from
            // both.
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
    // A head longer than the file gives the whole file, here 100 bytes under a limit of 1000.
    EXPECT_EQ(*opened->readHead(1000), counting(100));
    EXPECT_EQ(*opened->readAll(), counting(100));
    const std::string empty = write("empty", {});
    // An empty file fits a limit of 0 and reads as no bytes.
    auto none = Files::readWholeFile(empty, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BoundedFileTest, ReadsShorterWhenTheFileIsCutAfterOpening) {
    const std::string path = write("cut", counting(64));
    auto opened = Files::BoundedFile::open(path, 1000);
    ASSERT_TRUE(opened);
    // The size seen at opening was 64; after the cut, readAll gives the 10 bytes left, not an
    // error.
    std::filesystem::resize_file(path, 10);
    EXPECT_EQ(*opened->readAll(), counting(10));
}

}  // namespace

TEST_F(BoundedFileTest, OpensBeneathAFolderOnlyWhatLiesInIt) {
    std::filesystem::create_directories(folder_ / "bundle" / "Contents" / "folder");
    write("bundle/Contents/file", counting(3));
    write("outside", counting(3));
    std::filesystem::create_symlink("file", folder_ / "bundle" / "Contents" / "inner-link");
    std::filesystem::create_symlink(folder_ / "outside", folder_ / "bundle" / "Contents" / "outer-link");
    // Three links: inner-link stays in Contents, outer-link is absolute, and climbing-link leaves
    // the bundle through "..".
    std::filesystem::create_symlink("../../outside", folder_ / "bundle" / "Contents" / "climbing-link");
    const Files::Descriptor bundle = Files::openFolder((folder_ / "bundle").string());
    ASSERT_TRUE(bundle);
    struct Row {
        const char* path;
        bool opens;
    };
    // Only the file and the link that stays inside open; any "..", even one that leads back in,
    // the empty path, absolute paths, links leading out, folders and missing names are refused.
    const Row rows[] = {
        {"Contents/file", true},
        {"Contents/inner-link", true},
        {"Contents/outer-link", false},
        {"Contents/climbing-link", false},
        {"Contents/../Contents/file", false},
        {"../outside", false},
        {"", false},
        {"/etc/hostname", false},
        {"Contents/folder", false},
        {"Contents/missing", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(static_cast<bool>(Files::openBeneath(bundle, row.path)), row.opens);
    }
    // A default-made Descriptor is refused as the folder, and openFolder refuses a regular file.
    EXPECT_FALSE(Files::openBeneath(Files::Descriptor(), "Contents/file"));
    EXPECT_FALSE(Files::openFolder((folder_ / "outside").string()));
}

TEST_F(BoundedFileTest, TellsTheSameFileUnchangedFromAChangedOrAnotherOne) {
    const std::string path = write("picture", counting(8));
    const auto before = Files::identityOf(path);
    ASSERT_TRUE(before);
    auto opened = Files::BoundedFile::open(path, 64);
    ASSERT_TRUE(opened);
    // The identity taken from the open descriptor and the one in regularFileStatus both match the
    // path's.
    EXPECT_EQ(Files::identityOf(opened->descriptor()), before);
    EXPECT_EQ(Files::regularFileStatus(path)->identity, *before);

    struct Row {
        const char* name;
        void (*change)(const std::string& path);
        bool sameFile;
    };
    // Each change alters the identity, yet isSameFile must hold for the first three and fail only
    // for the replacement.
    const Row rows[] = {
        {"a byte rewritten in place", [](const std::string& path) { std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary).put('x'); }, true},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary).put('x'); }, true},
        {"its permissions changed", [](const std::string& path) { std::filesystem::permissions(path, std::filesystem::perms::owner_read); }, true},
        {"replaced by another file",
         [](const std::string& path) {
             // Written beside the file and renamed over it, so the path then names another file.
             std::ofstream(path + ".new", std::ios::binary).write("\0\1\2\3\4\5\6\7", 8);
             std::filesystem::rename(path + ".new", path);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto earlier = Files::identityOf(path);
        ASSERT_TRUE(earlier);
        // Times on disk are kept to the nanosecond, but a clock may tick coarser than that.
        ::usleep(20'000);
        row.change(path);
        const auto later = Files::identityOf(path);
        ASSERT_TRUE(later);
        EXPECT_NE(*later, *earlier);
        EXPECT_EQ(later->isSameFile(*earlier), row.sameFile);
    }
    EXPECT_FALSE(Files::identityOf((folder_ / "missing").string()));
    // A path holding a NUL and the descriptor -1 give no identity.
    EXPECT_FALSE(Files::identityOf(path + std::string(1, '\0')));
    EXPECT_FALSE(Files::identityOf(-1));
    // A link is itself when links are refused.
    std::filesystem::create_symlink(path, folder_ / "link");
    // Followed, the link has the file's identity; refused, it is taken as the link itself, which
    // is not the same file.
    EXPECT_TRUE(Files::identityOf((folder_ / "link").string())->isSameFile(*Files::identityOf(path)));
    EXPECT_FALSE(Files::identityOf((folder_ / "link").string(), Files::Links::refuse)->isSameFile(*Files::identityOf(path)));
}
