// Writing files that replace others: every byte written whatever the device takes at a time, a
// write of no byte taken as a full device, the flushes of files and folders, and a replacement that
// shows nothing beside its target until it is placed (where the folder takes unnamed files), gives
// the file what a file made there gets, leaves the old target whole when it fails and spares a file
// it must not replace, on either road it takes.
#include "Platform/Files/AtomicSwap.hpp"
#include "Platform/Files/AttributeCopy.hpp"
#include "Platform/Files/DurableWrite.hpp"

#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/UnnamedFileRefusal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The roads of a replacement: an unnamed file where the folder takes one, else a hidden file from
// the start, whatever the error that refuses the unnamed one.
struct Road {
    const char* name;
    int refusal;  // 0: unnamed files are taken
};
constexpr Road roads[] = {
    {"an unnamed file", 0},
    {"refused as not supported", EOPNOTSUPP},
    {"refused by a kernel that has no unnamed files", EISDIR},
    {"refused as invalid", EINVAL},
};

// The process's umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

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
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const TestSupport::UnnamedFileRefusal refusal(road.refusal);
        const auto root = directory / road.name;
        fs::create_directories(root / "originals");
        fs::create_directories(root / "out");
        const auto original = root / "originals" / "photo.jpg";
        std::ofstream(original) << "original";
        const auto spare = Files::identityOf(original.string());
        ASSERT_TRUE(spare);
        fs::create_hard_link(original, root / "out" / "hard.jpg");
        fs::create_symlink(original, root / "out" / "link.jpg");
        std::ofstream(root / "out" / "other.jpg") << "other";
        fs::create_symlink(root / "originals", root / "elsewhere");
        // Exchanges "out" with the link to the originals' folder, as renameat2 does it.
        const auto exchangeFolders = [&] {
            ASSERT_EQ(AtomicSwap::swap((root / "out").string(), (root / "elsewhere").string()), 0);
        };

        struct Row {
            const char* name;
            fs::path target;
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
        EXPECT_TRUE(fs::is_symlink(root / "out" / "link.jpg"));
        // Nothing of the refused replacements is left in either folder.
        for (const auto& folder : {root / "out", root / "originals"})
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// Until it is placed, a replacement shows nothing beside its target where the folder takes unnamed
// files, and only its own hidden name where it is refused one; the old target stays whole until
// the rename. A link at the target is replaced and the file it leads to left alone; a folder there
// is left as it was; a hidden name swapped for a link is never renamed into place. Once the
// replacement ends, the folder holds what it held and the target, nothing else.
TEST(DurableWrite, NothingIsSeenBesideTheTargetUntilTheFileIsPlaced) {
    TestSupport::TemporaryDirectory directory;
    const Umask umask(022);
    const std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
    struct Row {
        const char* name;
        const char* target;
        bool swapHiddenName;  // for a link to another file, once the file is written, where it is seen
        int placed;           // place's answer where the hidden name was swapped
    } rows[] = {
        {"a new name", "new.jpg", false, 0},
        {"an older file", "old.jpg", false, 0},
        {"a link to another file", "link.jpg", false, 0},
        {"a folder", "folder", false, EISDIR},
        {"an older file, the hidden name swapped for a link", "old.jpg", true, ESTALE},
    };
    int made = 0;
    for (const Road& road : roads) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(road.name) + ", onto " + row.name);
            const TestSupport::UnnamedFileRefusal refusal(road.refusal);
            const auto folder = directory / std::to_string(made++);
            fs::create_directories(folder / "folder");
            std::ofstream(folder / "folder" / "inside") << "inside";
            std::ofstream(folder / "old.jpg") << "old";
            std::ofstream(directory / "elsewhere") << "elsewhere";
            fs::create_symlink(directory / "elsewhere", folder / "link.jpg");
            const std::set<std::string> before = entries(folder);
            std::set<std::string> after = before;
            int placed = 0;
            {
                auto replacement = DurableWrite::Replacement::begin((folder / row.target).string(), 0666);
                ASSERT_TRUE(replacement);
                ASSERT_EQ(DurableWrite::writeAll(replacement->descriptor(), bytes), 0);
                const std::string hidden = replacement->hiddenName();
                EXPECT_EQ(hidden.empty(), road.refusal == 0);
                std::set<std::string> written = before;
                if (road.refusal) written.insert(hidden);
                EXPECT_EQ(entries(folder), written);
                EXPECT_EQ(contents(folder / "old.jpg"), "old");
                // Only a name that is seen can be swapped: the link planted stays, as someone else's.
                if (row.swapHiddenName && !hidden.empty()) {
                    fs::create_symlink(directory / "elsewhere", folder / "planted");
                    fs::rename(folder / "planted", folder / hidden);
                    after.insert(hidden);
                }
                placed = replacement->place();
                EXPECT_EQ(placed, row.swapHiddenName && road.refusal == 0 ? 0 : row.placed);
            }
            if (placed == 0) after.insert(row.target);
            EXPECT_EQ(entries(folder), after);
            EXPECT_EQ(contents(directory / "elsewhere"), "elsewhere");
            EXPECT_EQ(contents(folder / "folder" / "inside"), "inside");
            if (placed == 0) {
                struct stat status;
                ASSERT_EQ(::lstat((folder / row.target).c_str(), &status), 0);
                EXPECT_TRUE(S_ISREG(status.st_mode));
                EXPECT_EQ(status.st_mode & 07777, 0644u);
                EXPECT_EQ(status.st_nlink, 1u);
                EXPECT_EQ(static_cast<std::size_t>(status.st_size), bytes.size());
            } else if (row.target == std::string("old.jpg")) {
                EXPECT_EQ(contents(folder / "old.jpg"), "old");
            }
        }
    }
}

// What a replacement gives its file is what a file made in that folder gets: the mode less the
// umask, the folder's default ACL, the group of a set-group-ID folder; and what is copied onto it
// through its descriptor (mode, extended attributes, times) is what the placed file keeps, on
// either road.
TEST(DurableWrite, APlacedFileHasWhatAFileMadeThereHas) {
    TestSupport::TemporaryDirectory directory;
    const auto source = directory / "source.jpg";
    std::ofstream(source) << "source";
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr(source.c_str(), "user.note", "kept", 4, 0), 0);
    const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const bool privileged = ::geteuid() == 0;

    // Mode, owner, group, the ACL's stored bytes and the note; with `withTime`, the modification time.
    const auto look = [](const fs::path& path, bool withTime) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        std::string acl(256, '\0'), note(16, '\0');
        const ssize_t aclBytes = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
        const ssize_t noteBytes = ::getxattr(path.c_str(), "user.note", note.data(), note.size());
        acl.resize(aclBytes > 0 ? static_cast<std::size_t>(aclBytes) : 0);
        note.resize(noteBytes > 0 ? static_cast<std::size_t>(noteBytes) : 0);
        std::ostringstream text;
        text << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid << " acl "
             << acl.size() << ":" << acl << " note " << note;
        if (withTime) text << " mtime " << status.st_mtim.tv_sec;
        return text.str();
    };

    struct Row {
        const char* name;
        mode_t umask;
        mode_t mode;
        const char* defaultAcl;  // set on the folder with setfacl -d
        bool setGroupFolder;     // set-group-ID, of another group (root only)
    } rows[] = {
        {"umask 022, an export's mode", 022, 0666, nullptr, false},
        {"umask 077, an export's mode", 077, 0666, nullptr, false},
        {"umask 0, a rewritten file's mode", 0, 0600, nullptr, false},
        {"a folder's default ACL", 077, 0666, "u::rw,g::r,o::-,u:65534:rw,m::rw", false},
        {"a set-group-ID folder", 022, 0666, nullptr, true},
    };
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setGroupFolder && !privileged) continue;
        const auto folder = directory / std::to_string(made++);
        fs::create_directories(folder);
        if (row.defaultAcl) {
            ASSERT_EQ(std::system(("setfacl -d -m " + std::string(row.defaultAcl) + " '" + folder.string() + "'").c_str()), 0);
        }
        if (row.setGroupFolder) {
            ASSERT_EQ(::chown(folder.c_str(), 0, 4321), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
        }
        const Umask umask(row.umask);
        // As any file made there is made.
        const int plain = ::open((folder / "plain").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, row.mode);
        ASSERT_GE(plain, 0);
        ::close(plain);
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const TestSupport::UnnamedFileRefusal refusal(road.refusal);
            for (const bool copied : {false, true}) {
                const auto target = folder / (std::string(copied ? "copied " : "made ") + road.name);
                auto replacement = DurableWrite::Replacement::begin(target.string(), row.mode);
                ASSERT_TRUE(replacement);
                ASSERT_EQ(::write(replacement->descriptor(), "new", 3), 3);
                if (copied) {
                    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
                    ASSERT_GE(from, 0);
                    EXPECT_EQ(AttributeCopy::copy(from, replacement->descriptor()), 0);
                    ::close(from);
                }
                ASSERT_EQ(replacement->place(), 0);
                EXPECT_EQ(look(target, copied), copied ? look(source, true) : look(folder / "plain", false));
            }
        }
    }
}

// A tmpfs of 64 KiB mounted for one scope, where the tests may mount.
class Mounted {
public:
    explicit Mounted(const fs::path& point) : point_(point) {
        mounted_ = ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~Mounted() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool isMounted() const { return mounted_; }

private:
    fs::path point_;
    bool mounted_ = false;
};

// A full volume and a read-only folder: the write, or the replacement's start, fails with the
// system's error on either road, and the old target is whole with nothing beside it.
TEST(DurableWrite, AFullVolumeOrAReadOnlyFolderLeavesTheOldTargetAlone) {
    TestSupport::TemporaryDirectory directory;
    const auto full = directory / "full", readOnly = directory / "read-only";
    fs::create_directories(full);
    fs::create_directories(readOnly);
    const Mounted fullMount(full), readOnlyMount(readOnly);
    if (!fullMount.isMounted() || !readOnlyMount.isMounted()) GTEST_SKIP() << "mounting a file system takes root";
    std::ofstream(full / "old.jpg") << "old";
    std::ofstream(readOnly / "old.jpg") << "old";
    EXPECT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    const std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const TestSupport::UnnamedFileRefusal refusal(road.refusal);
        {
            auto replacement = DurableWrite::Replacement::begin((full / "old.jpg").string(), 0666);
            ASSERT_TRUE(replacement);
            EXPECT_EQ(DurableWrite::writeAll(replacement->descriptor(), bytes), ENOSPC);
        }
        auto refused = DurableWrite::Replacement::begin((readOnly / "old.jpg").string(), 0666);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), EROFS);
        for (const auto& folder : {full, readOnly}) {
            EXPECT_EQ(entries(folder), std::set<std::string>{"old.jpg"}) << folder;
            EXPECT_EQ(contents(folder / "old.jpg"), "old") << folder;
        }
    }
}

// Without privilege an unnamed file is still named and placed: it is linked through
// /proc/self/fd, which needs none (linking the descriptor itself would need CAP_DAC_READ_SEARCH).
// Run as nobody in a child, when the tests run as root; otherwise every test above already runs
// without privilege.
TEST(DurableWrite, AnUnprivilegedProcessPlacesAnUnnamedFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "the tests run without privilege already";
    TestSupport::TemporaryDirectory directory;
    const auto folder = directory / "nobody's";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    std::ofstream(folder / "old.jpg") << "old";
    ASSERT_EQ(::chown((folder / "old.jpg").c_str(), 65534, 65534), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failure its own status, for the message below.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        auto replacement = DurableWrite::Replacement::begin((folder / "old.jpg").string(), 0666);
        if (!replacement) ::_exit(11);
        if (!replacement->hiddenName().empty() || entries(folder).size() != 1) ::_exit(12);
        if (::write(replacement->descriptor(), "new", 3) != 3) ::_exit(13);
        if (replacement->place() != 0) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 dropping privilege, 11 beginning, 12 a name seen, 13 writing, 14 placing";
    EXPECT_EQ(entries(folder), std::set<std::string>{"old.jpg"});
    EXPECT_EQ(contents(folder / "old.jpg"), "new");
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
