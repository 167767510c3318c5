/*
 * Builds the property map of a developed rendition. read loads the first picture's properties.
 * properties falls back to the metadata file when the source has no Exif group, drops the facts
 * about pixels, and writes the request's orientation, size, camera and Exif values into the map.
 */
#include "Metadata/DevelopedSource.hpp"

#include "Platform/Image/PictureSource.hpp"

namespace DevelopedSource {
namespace {

// The map stored under a key, or an empty one when the key holds none (or something else).
PropertyMap group(const PropertyMap& properties, const std::string& key) {
    auto found = properties.find(key);
    if (found == properties.end()) return {};
    // A key that holds a value of another type also gives an empty map, and a later write then
    // replaces that value.
    if (const auto* map = found->second.as<PropertyMap>()) return *map;
    return {};
}

}  // namespace

PropertyMap read(const std::filesystem::path& path, const std::optional<std::string>&) {
    auto source = PlatformImage::PictureSource::open(path);
    if (!source) return {};
    return source->properties(0);
}

PropertyMap properties(const DecodeSource& source) {
    PropertyMap map = read(source.path, source.typeHint);
    // The metadata file replaces the whole map, not just the Exif group, when the source path has
    // no Exif group of its own.
    if (map.find("{Exif}") == map.end() && source.metadataPath) map = read(*source.metadataPath, std::nullopt);

    // These describe the source picture's pixels, not the rendition's.
    for (const char* key : {"ColorModel", "Depth", "ProfileName"}) map.erase(key);

    // An orientation outside 1 to 8 is ignored; a valid one is set both at the top level and in
    // the TIFF group.
    if (source.orientation && *source.orientation >= 1 && *source.orientation <= 8) {
        map["Orientation"] = *source.orientation;
        PropertyMap tiff = group(map, "{TIFF}");
        tiff["Orientation"] = *source.orientation;
        map["{TIFF}"] = std::move(tiff);
    }
    // Width and height are written only as a pair and only when both are positive.
    if (source.width && source.height && *source.width > 0 && *source.height > 0) {
        map["PixelWidth"] = *source.width;
        map["PixelHeight"] = *source.height;
    }
    PropertyMap tiff = group(map, "{TIFF}");
    // The request's make and model are added only when the TIFF group has neither, so the file's
    // own camera facts are never mixed with the request's.
    if (!tiff.count("Make") && !tiff.count("Model") && (source.make || source.model)) {
        if (source.make) tiff["Make"] = *source.make;
        if (source.model) tiff["Model"] = *source.model;
        map["{TIFF}"] = std::move(tiff);
    }
    if (source.exif && !source.exif->empty()) {
        PropertyMap exif = group(map, "{Exif}");
        for (const auto& [key, fill] : *source.exif) {
            // Exif values already in the file take precedence; the request only fills the keys
            // that are missing.
            if (exif.count(key)) continue;
            if (const double* number = std::get_if<double>(&fill.value)) {
                exif[key] = *number;
            } else {
                PropertyArray values;
                // A value that is not a single number is a list of numbers, stored as an array of
                // them.
                for (double value : std::get<std::vector<double>>(fill.value)) values.emplace_back(value);
                exif[key] = std::move(values);
            }
        }
        map["{Exif}"] = std::move(exif);
    }
    return map;
}

}  // namespace DevelopedSource
