// Catalog databases made by the tests: the tables the readers query, the QLRY application id
// (or another), and rows given by each test.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CatalogFixture {

struct Image {
    std::string thumbId;
    double dateAdded = 0;
};

struct Thumbnail {
    std::string id;
    std::optional<std::vector<std::uint8_t>> bytes;  // nothing: a NULL blob
};

struct Catalog {
    std::vector<Image> images{};
    std::vector<Thumbnail> thumbnails{};
    std::vector<std::string> sectionKinds{};
    std::int32_t applicationId = 0x514C5259;
    bool withImagesTable = true;
    // Run last, each as it is: to put something else in a table's place, as an attacker would.
    std::vector<std::string> statements{};
};

// Writes a catalog database at `path`, replacing any file there; throws when SQLite fails.
void write(const std::filesystem::path& path, const Catalog& catalog);

}  // namespace CatalogFixture
