/*
 * Turns the bytes of a bundle's manifest.json into a CatalogManifest. Only a buffer that parses as
 * a JSON object fails the whole parse; after that each field is read on its own, so a bad count or
 * name never spoils the others.
 */
#include "CatalogPreview/CatalogManifest.hpp"

#include "CatalogPreview/CatalogJson.hpp"

Result<CatalogManifest, CatalogPreviewError> CatalogManifest::parse(std::span<const std::uint8_t> data, const std::string& fallbackName) {
    // An empty file is no JSON (and simdjson must not be handed a null buffer).
    if (data.empty()) return fail(CatalogPreviewError::Case::unreadableManifest);
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(reinterpret_cast<const char*>(data.data()), data.size()).get_object().get(object) != simdjson::SUCCESS)
        return fail(CatalogPreviewError::Case::unreadableManifest);

    CatalogManifest manifest;
    auto name = CatalogJson::text(object, "name");
    manifest.name = name ? std::string(*name) : fallbackName;
    simdjson::dom::element count;
    // A present imageCount that is not whole (12.5, "12", or past the int64 range) becomes 0, the
    // same as an absent one.
    if (object["imageCount"].get(count) == simdjson::SUCCESS) manifest.imageCount = CatalogJson::wholeNumber(count).value_or(0);
    simdjson::dom::array sections;
    if (object["sections"].get_array().get(sections) == simdjson::SUCCESS) manifest.sectionCount = static_cast<std::int64_t>(sections.size());
    return manifest;
}
