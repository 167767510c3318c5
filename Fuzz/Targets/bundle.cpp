// The catalog bundle: a folder made from the input (manifest, README, records, then files named in
// their sections), with a link that leads out of it; nothing outside may be read.
#include "CatalogPreview/CatalogBundle.hpp"
#include "FuzzSupport.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr std::string_view outsideBytes = "bytes outside the bundle";

struct Place {
    FuzzSupport::ScratchFolder outside;
    FuzzSupport::ScratchFolder folder;
    std::string bundle;
    Place() {
        std::ofstream(outside.path() + "/outside.jpg") << outsideBytes;
        bundle = folder.path() + "/Fuzz.quillory";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Place place;
    place.folder.reset();
    auto parts = FuzzSupport::split({data, size}, FuzzSupport::sectionMarker, 8);
    const char* names[] = {"Contents/manifest.json", "Contents/README.md", "Contents/records.ndjson"};
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index < 3) {
            place.folder.write(std::string("Fuzz.quillory/") + names[index], parts[index]);
            continue;
        }
        // Further sections: a relative path on the first line, the file's bytes after it.
        std::string_view section = FuzzSupport::text(parts[index]);
        std::size_t feed = section.find('\n');
        if (feed == std::string_view::npos) continue;
        place.folder.write("Fuzz.quillory/" + std::string(section.substr(0, feed)), parts[index].subspan(feed + 1));
    }
    std::error_code ignored;
    std::filesystem::create_directories(place.bundle + "/Contents/Thumbnails", ignored);
    std::filesystem::create_symlink(place.outside.path() + "/outside.jpg", place.bundle + "/Contents/Thumbnails/out.jpg", ignored);
    std::filesystem::create_symlink(place.outside.path(), place.bundle + "/Contents/Out", ignored);

    if (auto preview = CatalogBundle::read(place.bundle)) {
        for (const auto& thumbnail : preview->thumbnails) {
            if (std::string_view(reinterpret_cast<const char*>(thumbnail.data()), thumbnail.size()) == outsideBytes) std::abort();
        }
    }
    (void)CatalogBundle::headLines({data, size}, CatalogBundle::HeadEnd::cut);
    return 0;
}
