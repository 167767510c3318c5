// The system calls of the file operations: attribute copying (mode, times, extended attributes,
// ACLs, and what it refuses: a link at the target, planted or swapped in), the mount list and the
// swap capability, and lookups by inode.
#include "Platform/Files/AttributeCopy.hpp"
#include "Platform/Files/InodeLookup.hpp"
#include "Platform/Files/Volumes.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

// Fixture that gives each test a fresh temporary directory; folder_ is built from directory_,
// which works because members are initialized in declaration order, so the two must stay in this
// order.
class FileOperationsTest : public ::testing::Test {
protected:
    // Creates or truncates the named file in the test folder and writes the text, one byte "x" by
    // default. The stream is a temporary, so it is flushed and closed before the full path is
    // returned as a string.
    std::string file(const std::string& name, const std::string& text = "x") {
        const auto path = folder_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    TestSupport::TemporaryDirectory directory_;
    const std::filesystem::path folder_ = directory_.path();
};

// Renders a file's access list, or with ACL_TYPE_DEFAULT its default list, as comma-separated text
// so that two lists compare as strings. It returns "none" when no list can be read and an empty
// string when the conversion fails, and frees both the text and the list.
std::string aclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "none";
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    std::string result = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return result;
}

// Parses ACL text and sets it on the path. The ASSERT_ checks in this void helper return only from
// the helper, so a failure is recorded but the calling test goes on.
void setAcl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << text << ": " << std::strerror(errno);
    acl_free(acl);
}

// The source gets mode 0640, a user attribute, a named entry for nobody and distinct times with
// nanoseconds. The target must match it on each of these yet keep its own contents "target": only
// attributes move, never data.
TEST_F(FileOperationsTest, CopiesModeTimesExtendedAttributesAndTheAccessControlList) {
    const std::string from = file("from", "source"), to = file("to", "target");
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr(from.c_str(), "user.note", "kept", 4, 0), 0);
    setAcl(from, "u::rw-,u:nobody:r--,g::r--,m::r--,o::---");
    // The target's own named entry must not survive the copy.
    setAcl(to, "u::rw-,u:daemon:rwx,g::---,m::rwx,o::---");
    // utimensat takes the access time first and the modification time second; only the
    // modification time's nanoseconds are checked below.
    const struct timespec times[2] = {{1000000000, 123}, {1100000000, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    ASSERT_EQ(AttributeCopy::copy(from, to), 0);
    struct stat status;
    ASSERT_EQ(::stat(to.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 456);
    char value[16] = {};
    EXPECT_EQ(::getxattr(to.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    // Equal texts show the target's daemon entry was replaced by the source's list, not merged
    // with it.
    EXPECT_EQ(aclText(to), aclText(from));
    std::ifstream contents(to);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(contents), {}), "target");
}

// The source has no list beyond its mode. After the copy, acl_equiv_mode returns 0 only when the
// target's list holds no named entries or mask, so the daemon entry must be gone.
TEST_F(FileOperationsTest, APlainModeClearsTheTargetsNamedEntries) {
    const std::string from = file("plain"), to = file("listed");
    ASSERT_EQ(::chmod(from.c_str(), 0604), 0);
    setAcl(to, "u::rw-,u:daemon:rwx,g::---,m::rwx,o::---");
    ASSERT_EQ(AttributeCopy::copy(from, to), 0);
    acl_t acl = acl_get_file(to.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl_equiv_mode(acl, nullptr), 0) << aclText(to);
    acl_free(acl);
}

// Each row must fail with the errno named. The NUL rows use paths that std::string carries whole
// but a C path would cut at the NUL, and these must give EINVAL.
TEST_F(FileOperationsTest, RefusesWhatItCannotCopy) {
    const std::string present = file("present");
    struct Row {
        const char* name;
        std::string from, to;
        int error;
    } rows[] = {
        {"a missing source", (folder_ / "none").string(), present, ENOENT},
        {"a missing target", present, (folder_ / "none").string(), ENOENT},
        {"a NUL in the source", present + std::string(1, '\0') + "x", present, EINVAL},
        {"a NUL in the target", present, present + std::string(1, '\0') + "x", EINVAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AttributeCopy::copy(row.from, row.to), row.error);
    }
}

// What a copy through a link would change of the file the link leads to.
struct Look {
    mode_t mode;
    uid_t owner;
    gid_t group;
    struct timespec modified;
    std::string attributes;  // the names and values of its extended attributes
    std::string acl;

    // Uses lstat, llistxattr and lgetxattr, so a link would be described itself rather than what
    // it leads to. The NUL-separated name list is walked by stepping past each terminator, and
    // each value is cut at 256 bytes.
    static Look of(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        Look look{status.st_mode, status.st_uid, status.st_gid, status.st_mtim, {}, aclText(path)};
        char names[4096];
        const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
        for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
            char value[256] = {};
            const ssize_t size = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
            look.attributes += std::string(names + at) + "=" + std::string(value, size > 0 ? size : 0) + ";";
        }
        return look;
    }
    // Access time is left out, so merely reading the file between two looks does not make them
    // differ; the modification time is compared to the nanosecond.
    bool operator==(const Look& other) const {
        return mode == other.mode && owner == other.owner && group == other.group &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               attributes == other.attributes && acl == other.acl;
    }
};

// A source that differs from the link's target in every attribute a copy carries: mode, owner
// (when the test may give files away), times, an extended attribute.
std::string distinctSource(const std::string& from) {
    // Mode 0666 and time 1000000000 differ from guardedFile's 0600 and 1200000000, so any
    // attribute copied through a link would show in the guarded file's Look.
    EXPECT_EQ(::chmod(from.c_str(), 0666), 0);
    EXPECT_EQ(::setxattr(from.c_str(), "user.quillory.planted", "yes", 3, 0), 0);
    // Giving a file to another owner needs privilege, so without root the owner is left as it is.
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(from.c_str(), 1234, 1234), 0);
    }
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    return from;
}

// The file a planted link leads to: 0600, with a time of its own, owned by another user when the
// test runs as root.
std::string guardedFile(const std::string& path) {
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    }
    const struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
}

// A link at the target must give ELOOP and leave the guarded file's Look unchanged, while a link
// at the source is followed, so plain receives from's 0666.
TEST_F(FileOperationsTest, ALinkAtTheTargetIsRefusedAndWhatItLeadsToIsUntouched) {
    const std::string from = distinctSource(file("from")), guarded = guardedFile(file("guarded", "secret"));
    const std::string to = (folder_ / "to").string();
    ASSERT_EQ(::symlink(guarded.c_str(), to.c_str()), 0);
    const Look before = Look::of(guarded);
    EXPECT_EQ(AttributeCopy::copy(from, to), ELOOP);
    EXPECT_TRUE(Look::of(guarded) == before);
    // A link at the source is read through, as cp reads a source.
    const std::string linkedFrom = (folder_ / "linked-from").string(), plain = file("plain");
    ASSERT_EQ(::symlink(from.c_str(), linkedFrom.c_str()), 0);
    EXPECT_EQ(AttributeCopy::copy(linkedFrom, plain), 0);
    struct stat status {};
    ASSERT_EQ(::stat(plain.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
}

// Only a regular file receives attributes: a folder would lose its search bit to a file's mode,
// and a FIFO or device node is no file of the user's. Each is refused before anything is set.
TEST_F(FileOperationsTest, AnythingButARegularFileAtTheTargetIsRefusedAndLeftAsItWas) {
    const std::string from = distinctSource(file("from"));
    const auto sourceFolder = folder_ / "source-folder", target = folder_ / "target-folder";
    std::filesystem::create_directory(sourceFolder);
    std::filesystem::create_directory(target);
    setAcl(sourceFolder.string(), "u::rwx,u:nobody:r-x,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
    const std::string fifo = (folder_ / "fifo").string(), device = (folder_ / "null").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A copy of /dev/null, which needs the privilege to make device nodes.
    const bool devices = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const int mknodError = devices ? 0 : errno;
    struct Row {
        const char* name;
        std::string from, to;
    } rows[] = {
        {"a folder", from, target.string()},
        {"a folder, from a folder with a default list", sourceFolder.string(), target.string()},
        {"a FIFO without a writer", from, fifo},
        {"a device node", from, device},
    };
    for (const auto& row : rows) {
        if (row.to == device && !devices) continue;
        SCOPED_TRACE(row.name);
        // The change and access times and the default list are recorded as well, so a refusal that
        // set something and then put it back would still show.
        const Look before = Look::of(row.to);
        struct stat status {};
        ASSERT_EQ(::lstat(row.to.c_str(), &status), 0);
        const struct timespec changed = status.st_ctim, accessed = status.st_atim;
        const std::string defaults = aclText(row.to, ACL_TYPE_DEFAULT);
        EXPECT_EQ(AttributeCopy::copy(row.from, row.to), AttributeCopy::notRegularFile);
        EXPECT_TRUE(Look::of(row.to) == before);
        ASSERT_EQ(::lstat(row.to.c_str(), &status), 0);
        EXPECT_EQ(std::pair(status.st_ctim.tv_sec, status.st_ctim.tv_nsec), std::pair(changed.tv_sec, changed.tv_nsec));
        EXPECT_EQ(std::pair(status.st_atim.tv_sec, status.st_atim.tv_nsec), std::pair(accessed.tv_sec, accessed.tv_nsec));
        EXPECT_EQ(aclText(row.to, ACL_TYPE_DEFAULT), defaults);
    }
    EXPECT_EQ(AttributeCopy::description(AttributeCopy::notRegularFile), "not a regular file");
    // Skipping at the very end, after every other row has run, still reports that the device row
    // could not be checked here.
    if (!devices) GTEST_SKIP() << "the device node row: mknod is not permitted here (" << std::strerror(mknodError) << ")";
}

TEST_F(FileOperationsTest, ALinkSwappedInForTheTargetIsNeverWrittenThrough) {
    const std::string from = distinctSource(file("from")), guarded = guardedFile(file("guarded", "secret"));
    const std::string to = file("to"), plain = file("plain-spare"), link = (folder_ / "link-spare").string();
    ASSERT_EQ(::symlink(guarded.c_str(), link.c_str()), 0);
    const Look before = Look::of(guarded);
    // A second thread puts the link and a plain file in turn at the target's name, each by one
    // rename, so the name always names one or the other.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        // Each rename consumes its held name, so a fresh hard link is made for the next round; a
        // link call that fails because the name still exists is ignored.
        const std::string linkHeld = (folder_ / "link-held").string(), plainHeld = (folder_ / "plain-held").string();
        ::link(link.c_str(), linkHeld.c_str());
        ::link(plain.c_str(), plainHeld.c_str());
        while (!stop) {
            ::rename(linkHeld.c_str(), to.c_str());
            ::link(plain.c_str(), plainHeld.c_str());
            ::rename(plainHeld.c_str(), to.c_str());
            ::link(link.c_str(), linkHeld.c_str());
            ++swaps;
        }
    });
    int copied = 0, refused = 0, other = 0;
    // 2000 calls give the swapper many chances to change the name between the copy's steps; no
    // interleaving is guaranteed, so copied and refused are only reported, not each required.
    for (int i = 0; i < 2000; ++i) {
        const int error = AttributeCopy::copy(from, to);
        (error == 0 ? copied : error == ELOOP ? refused : other)++;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(copied + refused, 0);
    EXPECT_TRUE(Look::of(guarded) == before) << copied << " copied, " << refused << " refused";
}

// The root mount must be listed with the device number stat reports for "/". canSwap answers for
// the file system that holds the path: false for /proc/self, and the errors ENOENT and EINVAL for
// a missing path and a path with a NUL.
TEST_F(FileOperationsTest, TheMountListHoldsTheRootAndTheSwapCapabilityFollowsTheFileSystem) {
    struct stat root;
    ASSERT_EQ(::stat("/", &root), 0);
    bool found = false;
    for (const auto& volume : Volumes::mounted())
        if (volume.mountPoint == "/" && volume.device == root.st_dev) found = true;
    EXPECT_TRUE(found);

    struct statfs status;
    ASSERT_EQ(::statfs(folder_.c_str(), &status), 0);
    auto canSwap = Volumes::canSwap(folder_.string());
    ASSERT_TRUE(canSwap);
    // ext2/3/4 and tmpfs, the file systems a temporary folder sits on here, can swap.
    if (status.f_type == 0xEF53 || status.f_type == 0x01021994) EXPECT_TRUE(*canSwap);
    auto proc = Volumes::canSwap("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_FALSE(*proc);
    auto missing = Volumes::canSwap((folder_ / "none" / "x").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    auto nul = Volumes::canSwap(folder_.string() + std::string(1, '\0'));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), EINVAL);
}

// Picks the whole-file-system volume on the temporary folder's device that canLookUp accepts; if
// several match, the last in the list is used.
TEST_F(FileOperationsTest, LooksAFileUpByInodeOnExt4) {
    const std::string path = file("found");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const Volumes::Volume* volume = nullptr;
    const auto volumes = Volumes::mounted();
    for (const auto& candidate : volumes)
        if (candidate.device == status.st_dev && candidate.wholeFileSystem && InodeLookup::canLookUp(candidate))
            volume = &candidate;
    if (!volume) GTEST_SKIP() << "the temporary folder is on no volume whose files can be looked up by inode here "
                                 "(ext2/3/4 and the CAP_DAC_READ_SEARCH capability are needed)";

    auto found = InodeLookup::pathOf(*volume, status.st_ino);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::filesystem::canonical(path).string());

    // A file held open after its deletion has no name left.
    const int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The lookup runs while the descriptor still holds the inode, so the inode exists but no name
    // leads to it, and it must be reported as gone rather than found.
    auto deleted = InodeLookup::pathOf(*volume, status.st_ino);
    ::close(held);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, InodeLookup::ErrorKind::gone);

    // Inodes past 32 bits, and the reserved ones, name no file on ext4.
    for (std::uint64_t inode : {std::uint64_t{1} << 40, std::uint64_t{3}}) {
        auto none = InodeLookup::pathOf(*volume, inode);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, InodeLookup::ErrorKind::gone);
    }
}

// Every mounted volume that is not ext2, ext3 or ext4 must be refused. The ext volumes are
// skipped, since their answer also depends on the capability the process holds.
TEST(InodeLookup, NoVolumeButExt2To4IsLookedUp) {
    for (const auto& volume : Volumes::mounted()) {
        if (volume.fileSystem == "ext2" || volume.fileSystem == "ext3" || volume.fileSystem == "ext4") continue;
        SCOPED_TRACE(volume.mountPoint);
        EXPECT_FALSE(InodeLookup::canLookUp(volume));
    }
}

}  // namespace
