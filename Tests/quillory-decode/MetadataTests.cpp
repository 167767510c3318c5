/*
 * Tests how EXIF and IPTC date strings become UTC capture times, and how a picture's property map
 * becomes a summary of its displayed size, camera and lens. Each table test traces its input so
 * that a failure names the row that broke.
 */
#include "Metadata/Metadata.hpp"

#include <gtest/gtest.h>

namespace {

constexpr double noon2024 = 1704110400;  // 2024-01-01 12:00:00 UTC

// Leading and trailing spaces and tabs are allowed, but a trailing newline is not. A 'T' may stand
// between date and time. Year 0099, hour 24, second 60, fractional seconds and dashes are all
// refused.
TEST(ExifWallClock, AcceptsOnlyRealDatesInTheExifLayout) {
    const std::pair<const char*, bool> rows[] = {
        {" 2024:02:29 10:20:30\t", true},   // leap day, spaces and tabs around
        {"2024:01:01T12:00:00", true},
        {"2023:02:29 10:20:30", false},
        {"2024:04:31 00:00:00", false},
        {"0099:12:31 23:59:59", false},
        {"2024:01:01 24:00:00", false},
        {"2024:01:01 12:00:60", false},
        {"2024-01-01 12:00:00", false},
        {"2024:01:01 12:00:00\n", false},
        {"2024:01:01 12:00:00.5", false},
        {"", false},
    };
    for (const auto& [text, valid] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ExifWallClock::parse(text).has_value(), valid);
    }
    EXPECT_DOUBLE_EQ(ExifWallClock::parse("2024:01:01 12:00:00")->utcSeconds, noon2024);
    // February 1900 counts 28 days, so 1 March 1900 lies 25508 days before the epoch.
    EXPECT_DOUBLE_EQ(ExifWallClock::parse("1900:03:01 00:00:00")->utcSeconds, -2203891200.0);
}

// Only an uppercase Z is accepted. Offsets may be written with or without a colon and are trimmed
// of spaces. They must stay within ±14:00, with a two-digit hour and no seconds.
TEST(Metadata, ZoneOffsets) {
    const std::pair<const char*, std::optional<int>> rows[] = {
        {"Z", 0}, {"z", std::nullopt}, {"+14:00", 840}, {"-14:00", -840}, {"+14:01", std::nullopt},
        {"+15:00", std::nullopt}, {"+0530", 330}, {" -0530 ", -330}, {"+5:30", std::nullopt},
        {"+05:30:00", std::nullopt}, {"", std::nullopt}, {"CET", std::nullopt},
    };
    for (const auto& [text, minutes] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Metadata::exifOffsetMinutes(text), minutes);
    }
}

TEST(Metadata, CaptureDateTakesItsZoneFromExifThenIptc) {
    const PropertyMap noon{{"DateTimeOriginal", "2024:01:01 12:00:00"}};
    auto withOffset = [&](const char* offset) {
        PropertyMap exif = noon;
        exif["OffsetTimeOriginal"] = offset;
        return exif;
    };
    EXPECT_EQ(Metadata::captureDate(noon, {}), noon2024);
    // Noon at +01:00 is 11:00 UTC, one hour earlier.
    EXPECT_EQ(Metadata::captureDate(withOffset("+01:00"), {}), noon2024 - 3600);
    // Noon at -05:30 adds 19800 seconds.
    EXPECT_EQ(Metadata::captureDate(withOffset(" -0530 "), {}), noon2024 + 5.5 * 3600);

    const PropertyMap iptc{{"TimeCreated", "120000+0200"}, {"DateCreated", "20240101"}};
    // When the EXIF offset is unreadable, the IPTC offset is used, but only if its time and date
    // match the EXIF wall clock.
    EXPECT_EQ(Metadata::captureDate(withOffset("bad"), iptc), noon2024 - 7200);
    const PropertyMap otherMoment{{"TimeCreated", "120001+0200"}};
    // An IPTC time one second off is ignored, leaving the wall clock read as UTC.
    EXPECT_EQ(Metadata::captureDate(noon, otherMoment), noon2024);
    const PropertyMap otherDay{{"TimeCreated", "120000+0200"}, {"DateCreated", "20240102"}};
    EXPECT_EQ(Metadata::captureDate(noon, otherDay), noon2024);
    // A DateCreated stored as a number instead of text cannot match.
    const PropertyMap numberDate{{"TimeCreated", "120000+0200"}, {"DateCreated", 20240101}};
    EXPECT_EQ(Metadata::captureDate(noon, numberDate), noon2024);

    // Without a valid EXIF date there is no capture date, even when IPTC holds one.
    EXPECT_EQ(Metadata::captureDate({}, iptc), std::nullopt);
    EXPECT_EQ(Metadata::captureDate({{"DateTimeOriginal", "2024:13:01 12:00:00"}}, iptc), std::nullopt);
}

TEST(Metadata, SummaryUsesTheDisplayedSizeAndTheCamera) {
    PropertyMap map{{"PixelWidth", 4000}, {"PixelHeight", 3000}, {"Orientation", 6}};
    Summary summary = Metadata::summarize(map, 512, 384, "JPEG");
    // Orientation 6 swaps the stored 4000x3000 into a displayed 3000x4000.
    EXPECT_EQ(summary.width, 3000);
    EXPECT_EQ(summary.height, 4000);
    EXPECT_EQ(summary.orientation, 6);
    EXPECT_EQ(summary.format, "JPEG");
    EXPECT_FALSE(summary.captureDate);

    map["PixelWidth"] = 0;
    summary = Metadata::summarize(map, 512, 384, "JPEG");
    // A zero stored width falls back to the given size, used unswapped.
    EXPECT_EQ(summary.width, 512);
    EXPECT_EQ(summary.height, 384);

    struct Row {
        std::optional<std::string> make, model, camera;
    };
    // When the model already starts with the maker's name in any case, or with its first word, the
    // model stands alone. Two empty strings give no camera.
    const Row rows[] = {
        {"Acme", "Acme Z9", "Acme Z9"},
        {"ACME CORPORATION", "acme z9", "acme z9"},
        {"Acme", "Z9", "Acme Z9"},
        {std::nullopt, "Z9", "Z9"},
        {"Acme", std::nullopt, "Acme"},
        {"", "", std::nullopt},
    };
    for (const auto& row : rows) {
        PropertyMap tiff;
        if (row.make) tiff["Make"] = *row.make;
        if (row.model) tiff["Model"] = *row.model;
        SCOPED_TRACE(row.camera.value_or("none"));
        EXPECT_EQ(Metadata::summarize({{"{TIFF}", tiff}}, 1, 1, "").camera, row.camera);
    }

    const PropertyMap lenses{{"{Exif}", PropertyMap{{"LensModel", "Main"}}},
                             {"{ExifAux}", PropertyMap{{"LensModel", "Aux"}}}};
    EXPECT_EQ(Metadata::summarize(lenses, 1, 1, "").lens, "Main");
    // A lens model that is not text falls back to {ExifAux}.
    const PropertyMap numberLens{{"{Exif}", PropertyMap{{"LensModel", 5}}}, {"{ExifAux}", PropertyMap{{"LensModel", "Aux"}}}};
    EXPECT_EQ(Metadata::summarize(numberLens, 1, 1, "").lens, "Aux");
}

}  // namespace
