// The roads that read a file, and which of them each operation may take: the one place that
// decides how a file is read. Also the "decode" operation, which walks them all.
#pragma once
#include "Protocol/DecodeRecords.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace Router {

// The ways a file can be read. A road owns its sniff: the table asks it whether it takes a file.
enum class Road {
    quickTimeVR,       // a QuickTime VR movie, read by its own reader
    movie,             // any movie the movie decoder takes
    videoSphereFrame,  // a still frame of 360-degree video, under the request's projection
    photoSphere,       // a picture whose own metadata makes it a sphere (the road declines any other)
    framePacked,       // a stereo pair cut by the request's frame packing
    quickDraw,         // a QuickDraw picture, through its own decoder
    developedSource,   // a developed rendition, with the facts of the picture it was developed from
    vectorPage,        // a page document (the road declines any other)
    picture,           // any picture the picture decoder reads
    wholeFile,         // the file's bytes, decoded whole
    systemFallback,    // the system's thumbnail, once the picture roads have failed
};

// The operations that take a file.
enum class Operation { decode, exportPicture, signature, panorama, print, analyze };

// What the roads look at: the file and what the request says of it.
struct File {
    std::filesystem::path path;
    bool projected = false;    // the request names a 360-degree projection
    bool framePacked = false;  // the request names a stereo frame packing
    bool developed = false;    // the file is a developed rendition of another one
};

// The roads an operation may take for a file, in the order they are tried. Each sniff runs only
// when the walk reaches its road, and at most once.
class Walk {
public:
    Walk(Operation operation, File file);
    // The next road that takes the file; nothing once the roads are used up.
    std::optional<Road> next();

    const File& file() const { return file_; }
    // Whether the file is a QuickDraw picture.
    bool isQuickDraw();

private:
    Operation operation_;
    File file_;
    std::size_t row_ = 0;
    std::optional<bool> quickDraw_;
};

// The first road of the walk, for an operation that takes only one.
std::optional<Road> roadFor(Operation operation, File file);

// Answers one decode request; every failure becomes the response's "error". Never throws.
DecodeResponse handle(const DecodeRequest& request);

}  // namespace Router
