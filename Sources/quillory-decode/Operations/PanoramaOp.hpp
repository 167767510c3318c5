// The "panorama" operation: the pictures of a QuickTime VR panorama, or a photo sphere decoded
// upright, written as JPEG files into a folder the host names, for a viewer of its own.
#pragma once
#include "Encoding/ImageEncoder.hpp"
#include "Platform/Image/Picture.hpp"
#include "Protocol/PanoramaRecords.hpp"
#include "Support/Result.hpp"

#include <string>
#include <vector>

namespace PanoramaOp {

// A ".mov" file (any letter case) that the QuickTime VR reader recognises gives its pictures, a
// cylinder's one or a cube's six faces, with kind, size and view; any other file that is a photo
// sphere gives one picture, "0.jpg", no larger than maxEdge. Never fails: every failure is the
// response's error alone, and leaves no file of its own behind.
PanoramaResponse answer(const PanoramaRequest& request);

// The response for a photo sphere: "the file is not a panorama" for any other file. The file is
// opened once for its facts and, where the picture layer can write it straight from the file, for
// its view, so that memory follows rows of the picture; other pictures are decoded whole first.
PanoramaResponse sphere(const PanoramaRequest& request);

// The JPEG file of a picture, at compression quality 0.92 and without metadata.
Result<std::vector<std::uint8_t>, ImageEncoder::Error> jpeg(const PlatformImage::Picture& picture);

// Writes picture i as the file "i.jpg" of the folder at directory, in order, and gives their
// paths (the folder's path joined with each name). Each file is written under a hidden temporary
// name and renamed into place, replacing a file (or a link itself) of the same name: nothing is
// ever written through a link, nor outside the folder. When one fails, its failure is given and the
// files already written stay; nothing is removed. The folder is not created.
Result<std::vector<std::string>, ImageEncoder::Error> writeViews(const std::vector<PlatformImage::Picture>& pictures,
                                                                 const std::string& directory);

}  // namespace PanoramaOp
