/*
 * Tests DevelopedSource::properties, which builds a property map for a decode source out of the
 * request's own facts and the metadata of the picture the source points at. When the path can't be
 * read, the map holds only the request's facts, and values out of range drop out. For a real JPEG
 * tagged by the peer tools, the picture's own tags win over the request's, and the request's EXIF
 * fill only adds keys the picture lacks. A picture with no EXIF takes the whole map read from its
 * metadataPath.
 */
#include "Metadata/DevelopedSource.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace {

using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

// Returns the nested map stored under key, or a static empty map when the key is missing or holds
// another kind of value, so callers can chain count() without checks.
const PropertyMap& group(const PropertyMap& map, const char* key) {
    static const PropertyMap empty;
    auto found = map.find(key);
    return found == map.end() || !found->second.as<PropertyMap>() ? empty : *found->second.as<PropertyMap>();
}

TEST(DevelopedSource, AnUnreadableSourceGivesTheRequestsFactsAlone) {
    DecodeSource source;
    source.path = "/nonexistent/source.CR2";
    source.orientation = 6, source.width = 4000, source.height = 3000;
    source.make = "Acme", source.model = "Z9";
    const PropertyMap map = DevelopedSource::properties(source);
    // Three top-level entries plus the {TIFF} group; make and model appear only inside the group.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(*map.at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(*map.at("PixelWidth").as<std::int64_t>(), 4000);
    EXPECT_EQ(*map.at("PixelHeight").as<std::int64_t>(), 3000);
    const PropertyMap& tiff = group(map, "{TIFF}");
    EXPECT_EQ(*tiff.at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(*tiff.at("Make").as<std::string>(), "Acme");
    EXPECT_EQ(*tiff.at("Model").as<std::string>(), "Z9");

    // Values out of their ranges are ignored.
    source.orientation = 9, source.width = 0;
    // Orientation 9 lies past EXIF's eight orientations and width 0 is no size, so both keys
    // vanish while the unchanged height stays.
    const PropertyMap ignored = DevelopedSource::properties(source);
    EXPECT_FALSE(ignored.count("Orientation"));
    EXPECT_FALSE(ignored.count("PixelWidth"));
}

TEST(DevelopedSource, TheSourcePicturesFactsKeepWhatTheyHave) {
    TemporaryDirectory folder;
    auto picture = folder / "source.jpg";
    run("convert -size 30x20 xc:gray " + quoted(picture));
    // The picture gets a model, an FNumber of 28/10 and orientation 3, but no make.
    run("exiv2 -M'set Exif.Image.Model Z9' -M'set Exif.Photo.FNumber 28/10' -M'set Exif.Image.Orientation 3' " + quoted(picture));
    DecodeSource source;
    source.path = picture.string();
    source.make = "Other";
    source.exif = std::map<std::string, ExifFill>{{"FNumber", ExifFill{9.0}}, {"LensSpecification", ExifFill{std::vector<double>{24, 70}}}};
    const PropertyMap map = DevelopedSource::properties(source);
    // These keys are expected to stay absent even though the file is a decodable picture.
    for (const char* key : {"ColorModel", "Depth", "ProfileName"}) EXPECT_FALSE(map.count(key)) << key;
    EXPECT_EQ(*map.at("Orientation").as<std::int64_t>(), 3);
    EXPECT_FALSE(group(map, "{TIFF}").count("Make"));  // the picture names its camera already
    const PropertyMap& exif = group(map, "{Exif}");
    double fNumber = 0;
    // The picture's 2.8 (28/10) wins over the fill's 9.0.
    ASSERT_TRUE(exif.at("FNumber").number(fNumber));
    EXPECT_DOUBLE_EQ(fNumber, 2.8);
    // The picture has no LensSpecification, so the fill's array of doubles is added as it stands.
    const auto* lens = exif.at("LensSpecification").as<PropertyArray>();
    ASSERT_TRUE(lens);
    ASSERT_EQ(lens->size(), 2u);
    EXPECT_EQ(*(*lens)[1].as<double>(), 70.0);

    // A source without EXIF data takes the whole map of its metadata file instead.
    auto bare = folder / "bare.png";
    run("convert -size 30x20 xc:gray " + quoted(bare));
    DecodeSource withMetadata;
    withMetadata.path = bare.string();
    withMetadata.metadataPath = picture.string();
    // bare.png carries no EXIF, so the tagged JPEG's model and orientation come through its
    // metadataPath.
    const PropertyMap borrowed = DevelopedSource::properties(withMetadata);
    EXPECT_EQ(*group(borrowed, "{TIFF}").at("Model").as<std::string>(), "Z9");
    EXPECT_EQ(*borrowed.at("Orientation").as<std::int64_t>(), 3);
}

}  // namespace
