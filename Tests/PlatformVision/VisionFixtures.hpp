// Test fixtures of the analyses, made with peer tools at test time: pictures drawn by ImageMagick
// as raw RGBA, and tiny ONNX classifiers written by python3-onnx.
#pragma once
#include "Platform/Vision/Bitmap.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VisionFixtures {

// Runs a program with an argument vector (no shell) and returns its standard output; `status`
// gets its exit status.
inline std::vector<std::uint8_t> run(const std::vector<std::string>& arguments, int& status) {
    int pipeEnds[2];
    std::vector<std::uint8_t> output;
    status = -1;
    if (pipe(pipeEnds) != 0) return output;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::uint8_t buffer[65536];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.insert(output.end(), buffer, buffer + got);
    close(pipeEnds[0]);
    int wait = 0;
    if (child > 0 && waitpid(child, &wait, 0) == child && WIFEXITED(wait)) status = WEXITSTATUS(wait);
    return output;
}

// A picture drawn by ImageMagick: `drawing` are the arguments between the canvas and the output,
// e.g. {"-fill", "black", "-draw", "rectangle 0,0 9,9"}. Empty when the tool failed.
inline PlatformVision::Bitmap drawn(int width, int height, const std::string& background,
                                    const std::vector<std::string>& drawing = {}) {
    std::vector<std::string> arguments{"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                       "xc:" + background};
    arguments.insert(arguments.end(), drawing.begin(), drawing.end());
    arguments.push_back("-depth");
    arguments.push_back("8");
    arguments.push_back("rgba:-");
    int status = 0;
    auto bytes = run(arguments, status);
    PlatformVision::Bitmap bitmap;
    if (status != 0 || bytes.size() != static_cast<std::size_t>(width) * height * 4) return bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rgba = std::move(bytes);
    return bitmap;
}

// The arguments that write `text` in large bold black letters.
inline std::vector<std::string> largeText(const std::string& text, int pointSize, int x, int y) {
    std::string offset = "+";
    offset.append(std::to_string(x)).append("+").append(std::to_string(y));
    return {"-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "-pointsize", std::to_string(pointSize),
            "-fill", "black", "-annotate", offset, text};
}

// Writes classifier.onnx and labels.txt into `folder` from a JSON description (see makeClassifier.py).
inline bool makeClassifier(const std::filesystem::path& folder, const std::string& description) {
    int status = 0;
    const auto script = std::filesystem::path(__FILE__).parent_path() / "makeClassifier.py";
    run({"/usr/bin/python3", script.string(), folder.string(), description}, status);
    return status == 0;
}

// The folders a test program made, removed when it ends.
struct MadeFolders {
    std::vector<std::filesystem::path> folders;
    ~MadeFolders() {
        std::error_code ignored;
        for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
    }
};

// A fresh empty folder under the system's temporary folder, removed when the test program ends.
inline std::filesystem::path freshFolder(const std::string& name) {
    static MadeFolders made;
    std::string leaf = "quillory-vision-";
    leaf.append(std::to_string(getpid())).append("-").append(name);
    auto folder = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    made.folders.push_back(folder);
    return folder;
}

}  // namespace VisionFixtures
