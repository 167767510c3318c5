// QuilloryQuickLook: the catalog preview provider. Run by hand it only says that the system starts
// it; run as a freedesktop thumbnailer ("--thumbnail INPUT OUTPUT SIZE") it writes the catalog's
// contact sheet as a PNG, reading the catalog in a sandbox that can write nothing.
#include "PreviewProvider.hpp"
#include "Sandbox.hpp"

#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Support/PNGSignature.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int usageStatus = 64;
// The largest picture the drawing side may hand back: far above any PNG of an 800 x 600 sheet,
// it bounds what this side holds in memory.
constexpr std::size_t maxPictureBytes = 16 * 1024 * 1024;
// How long the drawing side may take, in time on the clock: its processor limit does not count
// the time it spends waiting on a slow disk or a stuck file.
constexpr std::chrono::milliseconds drawingDeadline{20'000};

// Every byte of a text to a descriptor: 0, or the system error number.
int writeAll(int fd, std::string_view text) {
    return DurableWrite::writeAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

[[noreturn]] void fail(const std::string& message, int status = 1) {
    std::string line = "QuilloryQuickLook: " + message + "\n";
    writeAll(STDERR_FILENO, line);
    std::exit(status);
}

// Run by hand (no arguments, "--help", anything but a thumbnail request): what the program is and
// the one command line it takes.
[[noreturn]] void runDirectly() {
    std::string_view message =
        "QuilloryQuickLook is the catalog thumbnailer that the desktop's thumbnail service starts, not run directly.\n"
        "usage: QuilloryQuickLook --thumbnail <input> <output> <size>\n";
    writeAll(STDERR_FILENO, message);
    std::exit(1);
}

bool parseSize(std::string_view text, int& size) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    size = std::stoi(std::string(text));
    return size >= 1;
}

// The drawing side: enters the sandbox, reads the catalog, draws it and hands the PNG to the
// writing side through a pipe. Anything a damaged catalog does to this process stays in it.
[[noreturn]] void drawInSandbox(const std::string& input, int size, int pipe) {
    std::vector<std::filesystem::path> readable = Sandbox::systemReadablePaths();
    // A missing input admits nothing; the reader then says what it says of any missing catalog.
    std::error_code error;
    if (std::filesystem::exists(input, error)) readable.emplace_back(input);
    if (auto limited = Sandbox::limit(Sandbox::drawingLimits); !limited) fail(limited.error().description());
    if (auto entered = Sandbox::enter(readable); !entered) fail(entered.error().description());

    auto reply = QuilloryPreviewProvider::providePreview(input);
    if (!reply) fail(reply.error().description());
    auto png = QuilloryPreviewProvider::thumbnailPNG(*reply, size);
    if (!png) fail(png.error().description());
    std::_Exit(DurableWrite::writeAll(pipe, *png) == 0 ? 0 : 1);
}

// Reads the picture until the drawing side ends; nothing when it failed, sent too much or ran past
// its deadline, when it is killed and this side fails in its place.
std::vector<char> collect(int pipe, pid_t drawer, int& status) {
    Sandbox::Collected collected = Sandbox::collect(pipe, drawer, maxPictureBytes, drawingDeadline);
    status = collected.status;
    if (collected.overdue)
        fail("the catalog was not drawn within " + std::to_string(drawingDeadline.count() / 1000) + " seconds and was given up");
    return std::move(collected.bytes);
}

[[noreturn]] void thumbnail(const std::string& input, const std::string& output, int size) {
    // The picture libraries start here, before the process splits, so the drawing side finds them
    // ready and they never print.
    PlatformImage::silenceLibraries();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail(std::string("pipe2 failed: ") + std::strerror(errno));
    pid_t drawer = ::fork();
    if (drawer < 0) fail(std::string("fork failed: ") + std::strerror(errno));
    if (drawer == 0) {
        ::close(ends[0]);
        drawInSandbox(input, size, ends[1]);
    }
    ::close(ends[1]);
    int status = 0;
    std::vector<char> picture = collect(ends[0], drawer, status);
    ::close(ends[0]);

    // The drawing side has said why it failed; its status is the answer.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) std::exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) fail("the preview of " + input + " ended with signal " + std::to_string(WTERMSIG(status)));
    if (!startsWithPNGSignature({reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()}))
        fail(CatalogPreviewError(CatalogPreviewError::Case::drawFailed).description());

    // Only a finished picture reaches the output: it is written beside it and renamed into place,
    // so a failure (a full volume among them) leaves whatever was there, and a link at the output
    // is replaced, never written through.
    const int error = DurableWrite::replaceWith(output, 0644, [&](int descriptor) {
        return writeAll(descriptor, {picture.data(), picture.size()});
    });
    if (error) fail("couldn't write " + output + ": " + std::strerror(error));
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--thumbnail") runDirectly();
    int size = 0;
    if (argc != 5 || !parseSize(argv[4], size)) fail("usage: QuilloryQuickLook --thumbnail <input> <output> <size>", usageStatus);
    thumbnail(argv[2], argv[3], size);
}
