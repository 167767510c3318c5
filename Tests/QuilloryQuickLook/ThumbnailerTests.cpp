/*
 * Runs the built QuilloryQuickLook program as a separate process with --thumbnail input output
 * size, capturing its exit status and both output streams. Its PNG output is checked against what
 * QuilloryPreviewProvider draws in this process: byte for byte at 800, and by size when scaled.
 * Other tests cover failures that leave the output untouched, and command lines refused with
 * status 1 or 64. They also cover an empty catalog's note, and an output that is replaced whole,
 * never written through a symlink or left cut short on a full volume. Tests that need Landlock are
 * skipped without it.
 */
#include "PreviewProvider.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace CatalogPreviewFixtures;

extern char** environ;

namespace {

// Holds the exit status and everything the program wrote to stdout and stderr.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The program is found under QUILLORY_BUILD_DIR, or under "build" relative to the working
// directory when that variable is unset.
std::string program() {
    const char* build = std::getenv("QUILLORY_BUILD_DIR");
    return std::string(build ? build : "build") + "/bin/QuilloryQuickLook";
}

// Runs the built program with the given arguments and no standard input.
Outcome run(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // These duplications happen in the child only, and the parent keeps both ends of each pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string path = program();
    std::vector<char*> argv{path.data()};
    // Copied so that data() yields the writable char* that argv needs, and so the strings stay
    // alive until the spawn.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the writing ends closed in the parent, each pipe hangs up once the program exits, and
    // that is what ends the read loop.
    Outcome result;
    EXPECT_EQ(spawned, 0) << path;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are drained together, so the program cannot stall on a full pipe while the other
    // one is being waited on. A pipe leaves the loop when its read returns 0 or fails, and the
    // loop ends when both have done so, or after a minute with no activity.
    while (open > 0 && ::poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    // A program ended by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Reads width and height from a PNG's IHDR chunk, big-endian at bytes 16 and 20, after the 8-byte
// signature and the chunk's length and type. Anything shorter than 24 bytes, or without "PNG" at
// bytes 1 to 3, gives 0 × 0.
std::pair<std::uint32_t, std::uint32_t> pngSize(const Bytes& png) {
    auto word = [&](std::size_t at) { return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 | png[at + 3]; };
    if (png.size() < 24 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') return {0, 0};
    return {word(16), word(20)};
}

bool landlockAvailable() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// The three forms of one catalog, each with thumbnails.
void writeCatalogs(const TemporaryDirectory& directory) {
    // A red 40 × 30 and a blue 30 × 40 thumbnail are shared by all three forms: a database file, a
    // bundle folder and a zip archive holding the bundle.
    Bytes red = solidPNG(40, 30, 220, 40, 40);
    Bytes blue = solidPNG(30, 40, 40, 40, 220);
    CatalogFixture::write(directory / "Summer 2024.db", {{{"t1"}, {"t2"}}, {{"t1", red}, {"t2", blue}}, {"album"}});
    writeBundle(directory / "Trip.quillory", {
        {"Contents/manifest.json", bytes(R"({"imageCount":2})")},
        {"Contents/records.ndjson", bytes(records({"a1", "a2"}))},
        {"Contents/Thumbnails/a1.png", red},
        {"Contents/Thumbnails/a2.png", blue},
    });
    writeBytes(directory / "Portable.quilloryz", ZipBuilder::build({
        {"Trip.quillory/Contents/manifest.json", bytes(R"({"name":"Portable trip","imageCount":2})")},
        {"Trip.quillory/Contents/records.ndjson", bytes(records({"x1", "x2"}))},
        {"Trip.quillory/Contents/Thumbnails/x1.png", red, true},
        {"Trip.quillory/Contents/Thumbnails/x2.png", blue},
    }));
}

}  // namespace

TEST(Thumbnailer, WritesTheContactSheetOfEachCatalogForm) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    TemporaryDirectory directory;
    writeCatalogs(directory);
    for (const char* name : {"Summer 2024.db", "Trip.quillory", "Portable.quilloryz"}) {
        SCOPED_TRACE(name);
        std::string input = (directory / name).string();

        // At 800 the picture is the sheet itself, drawn as the preview draws it outside a sandbox:
        // nothing the drawing needs (fonts, thumbnails) was kept from it.
        auto reply = QuilloryPreviewProvider::providePreview(input);
        ASSERT_TRUE(reply.ok());
        auto sheet = reply->draw();
        ASSERT_TRUE(sheet.ok());
        Outcome full = run({"--thumbnail", input, (directory / "full.png").string(), "800"});
        EXPECT_EQ(full.status, 0) << full.err;
        // Success writes nothing on either stream.
        EXPECT_EQ(full.out + full.err, "");
        EXPECT_EQ(TestSupport::readBytes(directory / "full.png"), *PlatformGraphics::encodePNG(*sheet));

        // Other sizes scale the same sheet down, never up.
        for (auto [size, width, height] : {std::tuple{"256", 256u, 192u}, {"128", 128u, 96u}, {"1024", 800u, 600u}}) {
            // The sheet is 800 × 600, so 256 gives 256 × 192 and 128 gives 128 × 96, while 1024
            // stays at 800 × 600.
            Outcome scaled = run({"--thumbnail", input, (directory / "scaled.png").string(), size});
            EXPECT_EQ(scaled.status, 0) << scaled.err;
            EXPECT_EQ(pngSize(TestSupport::readBytes(directory / "scaled.png")), std::pair(width, height)) << size;
        }
    }
}

// Each bad input fails with status 1 and a single stderr line, the program name followed by the
// reason, and output.png keeps its earlier bytes.
TEST(Thumbnailer, AFailureNamesItsReasonAndLeavesTheOutputAsItWas) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    TemporaryDirectory directory;
    writeText(directory / "notes.txt", "just text");
    writeText(directory / "old.ivc", "too short");
    writeBytes(directory / "damaged.quilloryz", Bytes(100, 7));
    std::filesystem::create_directories(directory / "Folder");
    writeText(directory / "output.png", "earlier thumbnail");

    // A missing path and a folder are refused like plain text, while files of a known kind report
    // what is wrong inside them.
    struct Row {
        const char* input;
        const char* message;
    } rows[] = {
        {"notes.txt", "that isn't a Quillory catalog"},
        {"missing.db", "that isn't a Quillory catalog"},
        {"Folder", "that isn't a Quillory catalog"},
        {"old.ivc", "the file is too short to hold an iView catalog header"},
        {"damaged.quilloryz", "the archive's central directory is missing or damaged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        Outcome failed = run({"--thumbnail", (directory / row.input).string(), (directory / "output.png").string(), "256"});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, std::string("QuilloryQuickLook: ") + row.message + "\n");
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(TestSupport::readBytes(directory / "output.png"), bytes("earlier thumbnail"));
    }
}

// Without --thumbnail the program explains itself and exits with 1. A malformed --thumbnail line
// exits with 64 and prints the usage line alone. The size must be a positive whole number with no
// suffix, and exactly three operands must follow the flag.
TEST(Thumbnailer, CommandLines) {
    const std::string message =
        "QuilloryQuickLook is the catalog thumbnailer that the desktop's thumbnail service starts, not run directly.\n"
        "usage: QuilloryQuickLook --thumbnail <input> <output> <size>\n";
    const std::string usage = "QuilloryQuickLook: usage: QuilloryQuickLook --thumbnail <input> <output> <size>\n";
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } rows[] = {
        {{}, 1, message},
        {{"--help"}, 1, message},
        {{"catalog.quillory"}, 1, message},
        {{"--thumbnail"}, 64, usage},
        {{"--thumbnail", "in", "out"}, 64, usage},
        {{"--thumbnail", "in", "out", "0"}, 64, usage},
        {{"--thumbnail", "in", "out", "-5"}, 64, usage},
        {{"--thumbnail", "in", "out", "12px"}, 64, usage},
        {{"--thumbnail", "in", "out", "256", "more"}, 64, usage},
    };
    for (const Row& row : rows) {
        // The last argument is enough to tell the rows apart in the trace.
        SCOPED_TRACE(row.arguments.empty() ? "(none)" : row.arguments.back());
        Outcome result = run(row.arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, "");
    }
}

// A bundle with a manifest but no records still succeeds, and its PNG equals the provider's own
// drawing of the empty catalog.
TEST(Thumbnailer, AnEmptyCatalogDrawsItsNote) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    TemporaryDirectory directory;
    writeBundle(directory / "Empty.quillory", {{"Contents/manifest.json", bytes(R"({"name":"Nothing yet"})")}});
    Outcome result = run({"--thumbnail", (directory / "Empty.quillory").string(), (directory / "empty.png").string(), "800"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto sheet = QuilloryPreviewProvider::providePreview((directory / "Empty.quillory").string())->draw();
    ASSERT_TRUE(sheet.ok());
    EXPECT_EQ(TestSupport::readBytes(directory / "empty.png"), *PlatformGraphics::encodePNG(*sheet));
}

// OUTPUT is written beside itself and renamed into place: a link there is replaced, never written
// through, and a volume that fills up leaves the old OUTPUT whole and nothing of ours behind.
TEST(Thumbnailer, TheOutputIsReplacedWholeNeverCutNorWrittenThroughALink) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    TemporaryDirectory directory;
    writeCatalogs(directory);
    const std::string input = (directory / "Summer 2024.db").string();

    writeText(directory / "victim.txt", "the victim's own words");
    // outlink.png points at victim.txt. After the run the link itself has been replaced by a 256 ×
    // 192 PNG, and the file it pointed to is unchanged.
    std::filesystem::create_symlink(directory / "victim.txt", directory / "outlink.png");
    Outcome linked = run({"--thumbnail", input, (directory / "outlink.png").string(), "256"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(TestSupport::readBytes(directory / "victim.txt"), bytes("the victim's own words"));
    EXPECT_FALSE(std::filesystem::is_symlink(directory / "outlink.png"));
    EXPECT_EQ(pngSize(TestSupport::readBytes(directory / "outlink.png")), std::pair(256u, 192u));

    // A small volume of its own, filled to the last block.
    const auto full = directory / "full";
    std::filesystem::create_directory(full);
    // A 200 KiB tmpfs gives a volume that can be filled without touching the real disk.
    if (std::system(("mount -t tmpfs -o size=200k tmpfs '" + full.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mounting a volume takes root";
    writeText(full / "old.png", "earlier thumbnail");
    {
        const int filler = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::vector<char> block(4096, 'x');
        // Writes 4 KiB blocks until a write fails, leaving no room for a new PNG.
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    // At size 800 the PNG cannot fit, so the replacement has to fail.
    Outcome failed = run({"--thumbnail", input, (full / "old.png").string(), "800"});
    std::vector<std::string> names;
    // The folder is listed and read before unmounting, because afterwards the path shows the empty
    // folder underneath.
    for (const auto& entry : std::filesystem::directory_iterator(full)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const Bytes old = TestSupport::readBytes(full / "old.png");
    EXPECT_EQ(std::system(("umount '" + full.string() + "'").c_str()), 0);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("No space left on device"), std::string::npos) << failed.err;
    EXPECT_EQ(old, bytes("earlier thumbnail"));
    // Only the filler and the old output remain, so no temporary file was left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "old.png"}));
}
