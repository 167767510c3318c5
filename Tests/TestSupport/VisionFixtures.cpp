/*
 * Builds ImageMagick convert command lines and runs them through TestSupport::run to make test
 * pictures, either as raw RGBA bytes in memory or as files, and runs a python3 script to write
 * classifier fixtures. canvas builds the head that both picture commands share: a size and a solid
 * background, followed by the caller's drawing arguments. drawn and drawFile then each append
 * their own output, and success is judged by the tool's exit status.
 */
#include "TestSupport/VisionFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

namespace VisionFixtures {

using TestSupport::run;

namespace {

std::vector<std::string> canvas(int width, int height, const std::string& background, const std::vector<std::string>& drawing) {
    // For example, width 10 and height 4 give "-size 10x4", and "xc:red" gives a blank red canvas.
    std::vector<std::string> arguments{"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                       "xc:" + background};
    arguments.insert(arguments.end(), drawing.begin(), drawing.end());
    return arguments;
}

}  // namespace

PlatformVision::Bitmap drawn(int width, int height, const std::string& background, const std::vector<std::string>& drawing) {
    auto arguments = canvas(width, height, background, drawing);
    arguments.push_back("-depth");
    arguments.push_back("8");
    // With "-depth 8", the output "rgba:-" writes four unsigned bytes per pixel to standard output
    // with no header, and run returns those bytes.
    arguments.push_back("rgba:-");
    int status = 0;
    auto bytes = run(arguments, status);
    PlatformVision::Bitmap bitmap;
    // A 10×4 picture must come back as exactly 160 bytes; a failed or short output returns the
    // default bitmap, which callers take as empty.
    if (status != 0 || bytes.size() != static_cast<std::size_t>(width) * height * 4) return bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rgba = std::move(bytes);
    return bitmap;
}

bool drawFile(const std::filesystem::path& path, int width, int height, const std::string& background,
              const std::vector<std::string>& drawing) {
    auto arguments = canvas(width, height, background, drawing);
    arguments.push_back(path.string());
    int status = 0;
    run(arguments, status);
    return status == 0;
}

std::vector<std::string> largeText(const std::string& text, int pointSize, int x, int y) {
    std::string offset = "+";
    // For example, x 5 and y 20 give "+5+20", the place where -annotate puts the text.
    offset.append(std::to_string(x)).append("+").append(std::to_string(y));
    return {"-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "-pointsize", std::to_string(pointSize),
            "-fill", "black", "-annotate", offset, text};
}

bool makeClassifier(const std::filesystem::path& folder, const std::string& description) {
    int status = 0;
    const auto script = std::filesystem::path(QUILLORY_TEST_SUPPORT_DIR) / "makeClassifier.py";
    run({"/usr/bin/python3", script.string(), folder.string(), description}, status);
    return status == 0;
}

}  // namespace VisionFixtures
