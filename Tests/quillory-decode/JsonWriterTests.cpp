/*
 * Checks the JSON text that JsonWriter produces through writeJson for strings, bytes, numbers and
 * protocol records, and how its failure flag and buffer behave across reset. The helper writes one
 * value to a fresh writer and expects no failure, so each expected string is a whole document.
 * Cases cover the escape set including "/", replacement of invalid UTF-8, Base64 output, shortest
 * round-trip numbers, leaving out absent optionals, nulls in batch arrays, and each PropertyValue
 * kind.
 */
#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Support/Base64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A fresh writer per call keeps output from one case out of the next.
template <class T>
std::string written(const T& value) {
    JsonWriter writer;
    writeJson(writer, value);
    EXPECT_FALSE(writer.failed());
    return writer.text();
}

TEST(JsonWriter, WritesTextsWithTheProtocolEscapes) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"plain", "abc", R"("abc")"},
        {"quotation mark and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"forward slash is escaped", "/Volumes/Photos", R"("\/Volumes\/Photos")"},
        {"line feed stays on one line", "a\nb\r\tc", R"("a\nb\r\tc")"},
        {"other control characters", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
        {"non-ASCII as UTF-8", "Zürich 東京 🙂", "\"Zürich 東京 🙂\""},
        {"broken UTF-8 becomes a replacement character", "a\xff" "b\xc3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"surrogate half is not UTF-8", "\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(written(row.text), row.expected);
    }
}

// Bytes written straight as Base64 read exactly as their Base64 text handed over as a string, for
// every padding case and for the "/" of the alphabet.
TEST(JsonWriter, WritesBytesAsTheirBase64Text) {
    std::vector<std::uint8_t> all;
    // Bytes run from 255 down to 0. Cuts of 0 to 3 hit each length remainder mod 3, so every
    // padding case appears, and cuts of 255 and 256 reach every byte value.
    for (int value = 0; value < 256; ++value) all.push_back(static_cast<std::uint8_t>(255 - value));
    for (std::size_t cut : {0u, 1u, 2u, 3u, 255u, 256u}) {
        SCOPED_TRACE(cut);
        std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(written(Base64Bytes{bytes}), written(Base64::encode(bytes)));
    }
    // 0xff 0xff encodes to //8=, whose slashes are escaped like those in any other string.
    EXPECT_EQ(written(Base64Bytes{{0xff, 0xff}}), R"("\/\/8=")");
}

// Each output must also parse back with strtod to the same double. 1e21 switches to exponent form,
// and 5e-324 is the smallest subnormal.
TEST(JsonWriter, WritesNumbersInTheirShortestRoundTripForm) {
    struct Row {
        double number;
        const char* expected;
    } rows[] = {
        {72.0, "72"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {1.0 / 3, "0.3333333333333333"},
        {1700000000.25, "1700000000.25"}, {5e-324, "5e-324"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(written(row.number), row.expected);
        EXPECT_EQ(std::strtod(written(row.number).c_str(), nullptr), row.number);
    }
    // The int64 minimum is written digit for digit, with no detour through double.
    EXPECT_EQ(written(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
}

// NaN and both infinities in captureDate mark the document failed. reset clears the flag, so the
// writer can go on.
TEST(JsonWriter, FailsTheDocumentOnANonFiniteNumber) {
    for (double number : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonWriter writer;
        Summary summary;
        summary.format = "JPEG";
        summary.captureDate = number;
        writeJson(writer, summary);
        EXPECT_TRUE(writer.failed());
        writer.reset();
        EXPECT_FALSE(writer.failed());
    }
}

// The service answers with one writer for its whole life: a small document keeps its buffer for the
// next, and a large one (a big picture in Base64) gives it back, so one large answer does not stay
// resident.
TEST(JsonWriter, KeepsOnlyASmallBufferAcrossDocuments) {
    // Writing retainedCapacity bytes as Base64 needs about 4/3 as many characters, so capacity
    // grows past the limit. reset then shrinks it back to at most that limit, yet keeps the
    // smaller buffer from earlier.
    JsonWriter writer;
    writer.string("a small answer");
    writer.reset();
    EXPECT_GT(writer.capacity(), 0u);
    EXPECT_EQ(writer.text(), "");

    writer.base64(std::vector<std::uint8_t>(JsonWriter::retainedCapacity, 0x5a));
    EXPECT_GT(writer.capacity(), JsonWriter::retainedCapacity);
    writer.reset();
    EXPECT_LE(writer.capacity(), JsonWriter::retainedCapacity);
    EXPECT_EQ(writer.text(), "");
    writer.string("next");
    EXPECT_EQ(writer.text(), R"("next")");
}

// Absent optionals are left out, while usedFallback appears even when false. A default
// AutoKeywords writes its three empty arrays. Members come out in the order shown.
TEST(DecodeResponse, LeavesAbsentOptionalsOut) {
    DecodeResponse response;
    response.id = "7";
    EXPECT_EQ(written(response), R"({"id":"7","usedFallback":false})");

    response.summary = Summary{.width = 640, .height = 480, .orientation = 6, .format = "JPEG"};
    response.keywords = AutoKeywords{};
    response.sidecar = SidecarReport{.read = true, .merged = false};
    EXPECT_EQ(written(response),
              R"({"id":"7","summary":{"width":640,"height":480,"orientation":6,"format":"JPEG"},)"
              R"("keywords":{"labels":[],"colors":[],"text":[]},"usedFallback":false,)"
              R"("sidecar":{"read":true,"merged":false}})");
}

// nullopt items write null in place, keeping the batch arrays aligned by index. A default
// ThumbnailAnalysis writes as {}.
TEST(BatchResponses, WriteNullAtItemsWithoutAValue) {
    PrintResponse response;
    response.id = "p";
    response.prints = std::vector<std::optional<std::string>>{"AAAA", std::nullopt};
    response.printSizes = std::vector<std::optional<std::int64_t>>{512, std::nullopt};
    response.printReasons = std::vector<std::optional<std::string>>{std::nullopt, "gone"};
    EXPECT_EQ(written(response),
              R"({"id":"p","prints":["AAAA",null],"printSizes":[512,null],"printReasons":[null,"gone"]})");

    AnalyzeResponse analyze;
    analyze.id = "a";
    analyze.analyses = std::vector<ThumbnailAnalysis>{{}, {.error = "the thumbnail is not in the catalog"}};
    EXPECT_EQ(written(analyze), R"({"id":"a","analyses":[{},{"error":"the thumbnail is not in the catalog"}]})");
}

// Each variant alternative has its own form. A bool stays true, not 1, and a whole double drops
// its fraction. Non-finite doubles become null without failing the writer, which is why written's
// no-failure check holds here, unlike with Summary.
TEST(PropertyValue, IsWrittenByItsStoredKind) {
    PropertyMap nested{{"FNumber", 2.8}, {"ISOSpeedRatings", PropertyArray{100}}};
    struct Row {
        const char* name;
        PropertyValue value;
        const char* expected;
    } rows[] = {
        {"boolean true is never 1", true, "true"},
        {"integer", std::int64_t{1}, "1"},
        {"whole floating-point number", 1.0, "1"},
        {"fraction", 72.5, "72.5"},
        {"NaN is null", std::nan(""), "null"},
        {"infinity is null", std::numeric_limits<double>::infinity(), "null"},
        {"text", "Canon", R"("Canon")"},
        {"date as seconds since 1970", PropertyValue::Date{1}, "1"},
        {"bytes as Base64", PropertyValue::Bytes{{0, 1, 2, 3}}, R"("AAECAw==")"},
        {"array", PropertyArray{24, 70, 2.8}, "[24,70,2.8]"},
        {"nested map", PropertyMap{{"{Exif}", nested}}, R"({"{Exif}":{"FNumber":2.8,"ISOSpeedRatings":[100]}})"},
        {"empty map", PropertyMap{}, "{}"},
        {"no written form", PropertyValue::Other{}, "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(written(row.value), row.expected);
    }
}

// 5000 bytes give (5000+2)/3*4 = 6668 Base64 characters plus two quotes, 6670 in all, with no line
// breaks inserted.
TEST(PropertyValue, LongBytesStayOnOneLine) {
    PropertyValue bytes = PropertyValue::Bytes{std::vector<std::uint8_t>(5000, 0xAB)};
    std::string text = written(bytes);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.size(), 2 + (5000 + 2) / 3 * 4);
}

}  // namespace
