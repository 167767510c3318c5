// writeMetadata against someone who can write the output's folder: a symbolic link swapped in for
// the hidden file it writes, from another thread in a loop while a large picture is checked, must
// never pass the source's owner, mode or times to the link's target, nor leave "output" a link
// while the answer says it was written; in a folder that takes no unnamed file, where that hidden
// file is there all along, and in one that does.
#include "Operations/MetadataWrite.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/UnnamedFileRefusal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Watches the folder and, after `delay`, renames every entry it did not know away and puts a link
// to the victim under its name, until stopped.
class Attacker {
public:
    Attacker(const fs::path& folder, std::set<std::string> known, const fs::path& victim, std::chrono::milliseconds delay)
        : folder_(folder), known_(std::move(known)), victim_(victim), delay_(delay), thread_([this] { run(); }) {}
    ~Attacker() {
        stop_ = true;
        thread_.join();
    }
    int swaps() const { return swaps_; }

private:
    void run() {
        while (!stop_) {
            DIR* directory = ::opendir(folder_.c_str());
            if (!directory) continue;
            std::vector<std::string> fresh;
            while (const dirent* entry = ::readdir(directory)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || known_.count(name) || name.rfind("stolen-", 0) == 0) continue;
                if (entry->d_type == DT_LNK) continue;  // one of ours
                fresh.push_back(name);
            }
            ::closedir(directory);
            for (const std::string& name : fresh) {
                std::this_thread::sleep_for(delay_);
                const fs::path stolen = folder_ / ("stolen-" + std::to_string(swaps_));
                if (::rename((folder_ / name).c_str(), stolen.c_str()) != 0) continue;
                if (::symlink(victim_.c_str(), (folder_ / name).c_str()) == 0) ++swaps_;
            }
        }
    }

    fs::path folder_;
    std::set<std::string> known_;
    fs::path victim_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

TEST(MetadataWriteAttack, ALinkSwappedForTheHiddenFileIsNeverFollowed) {
    TestSupport::TemporaryDirectory folder;
    const fs::path source = folder / "source.jpg", output = folder / "output.jpg", victim = folder / "victim.txt";
    TestSupport::run("convert -size 3000x2000 gradient:navy-orange -quality 90 " + TestSupport::quoted(source));
    // The source's attributes differ from the victim's in every way a followed link would show.
    ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
    const bool privileged = ::geteuid() == 0;
    if (privileged) ASSERT_EQ(::chown(source.c_str(), 4321, 4321), 0);
    const struct timespec sourceTimes[2] = {{978307200, 0}, {978307200, 0}};  // 2001
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), sourceTimes, 0), 0);
    folder.write("victim.txt", "the victim's own words");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const struct timespec victimTimes[2] = {{1262304000, 0}, {1262304000, 0}};  // 2010
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), victimTimes, 0), 0);
    const struct stat victimBefore = statusOf(victim);

    // Where the folder takes no unnamed file, the hidden file is there to be swapped while the
    // picture is checked; an unnamed file has a name only for the instant before its rename, which
    // only an attacker that never waits could meet.
    for (const int refusal : {EOPNOTSUPP, 0}) {
        SCOPED_TRACE(refusal ? "a hidden file from the start" : "an unnamed file");
        const TestSupport::UnnamedFileRefusal refused(refusal);
        const std::vector<int> delays = refusal ? std::vector<int>{0, 5, 30, 60, 120} : std::vector<int>{0};
        int swaps = 0;
        for (int delay : delays) {
            SCOPED_TRACE("swapped after " + std::to_string(delay) + " ms");
            fs::remove(output);
            WriteMetadataRequest request;
            request.id = "w";
            request.path = source.string();
            request.output = output.string();
            request.set = std::map<std::string, MetadataValue>{{"{IPTC}.Keywords", MetadataValue{std::vector<std::string>{"harbour"}}}};
            WriteMetadataResponse response;
            {
                Attacker attacker(folder.path(), {"source.jpg", "output.jpg", "victim.txt"}, victim, std::chrono::milliseconds(delay));
                response = MetadataWrite::answer(request);
                swaps += attacker.swaps();
            }
            const struct stat victimAfter = statusOf(victim);
            EXPECT_TRUE(S_ISREG(victimAfter.st_mode));
            EXPECT_EQ(victimAfter.st_uid, victimBefore.st_uid);
            EXPECT_EQ(victimAfter.st_gid, victimBefore.st_gid);
            EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
            EXPECT_EQ(victimAfter.st_mtim.tv_sec, victimBefore.st_mtim.tv_sec);
            // Any change of owner, mode, times or extended attributes moves the change time; reading
            // the victim's words below moves only its access time.
            EXPECT_EQ(victimAfter.st_ctim.tv_sec, victimBefore.st_ctim.tv_sec);
            EXPECT_EQ(victimAfter.st_ctim.tv_nsec, victimBefore.st_ctim.tv_nsec);
            EXPECT_EQ(contents(victim), "the victim's own words");
            if (response.written) {
                EXPECT_FALSE(response.error);
                const struct stat placed = statusOf(output);
                EXPECT_TRUE(S_ISREG(placed.st_mode));
                EXPECT_NE(placed.st_ino, victimBefore.st_ino);
            } else {
                EXPECT_TRUE(response.error);
                EXPECT_TRUE(response.reason);
            }
            // The attacker's leftovers go before the next round.
            for (const auto& entry : fs::directory_iterator(folder.path())) {
                const std::string name = entry.path().filename();
                if (name != "source.jpg" && name != "victim.txt") fs::remove(entry.path());
            }
        }
        // The attack was made: the test proves nothing when no swap landed.
        if (refusal) {
            EXPECT_GT(swaps, 0);
        }
    }
}

}  // namespace
