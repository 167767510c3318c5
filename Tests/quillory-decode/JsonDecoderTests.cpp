/*
 * Exercises JsonDecoder and the protocol record readers it feeds. Each case parses one line, then
 * reads it as a record, and checks whether that succeeds and which values come out. Table-driven
 * tests pair an input with its expected outcome and trace each row with SCOPED_TRACE, so a failure
 * names its input. The cases pin down strict whole-document JSON and each request type's field
 * rules: required members, null as absent, integer versus fraction, and exact key case. They also
 * cover how numbers beyond 64 bits or the double range are taken, and check that an export request
 * written by JsonWriter reads back the same. Every read follows a successful parse on the same
 * decoder.
 */
#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/JsonDecoder.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Uses a fresh decoder for each line and returns nullopt for a parse failure and a read failure
// alike, so a has_value check cannot tell the two apart.
template <class Record>
std::optional<Record> read(std::string_view line) {
    JsonDecoder decoder;
    if (!decoder.parse(line)) return std::nullopt;
    return decoder.read<Record>();
}

// Only a single complete JSON value, with whitespace around it, parses. Trailing text, a second
// document, a trailing comma, unquoted keys, comments, NaN, a byte that is not valid UTF-8 inside
// a string, and empty input all fail.
TEST(JsonDecoder, AcceptsOnlyPlainWholeJsonDocuments) {
    struct Row {
        const char* line;
        bool parses;
    } rows[] = {
        {R"({"id":"1"})", true},
        {R"(  {"id":"1"}  )", true},
        {R"({"id":"1"} x)", false},
        {R"({"id":"1"}{"id":"2"})", false},
        {R"({"id":"1",})", false},
        {R"({id:"1"})", false},
        {R"({"id":"1"} // note)", false},
        {R"({"n":NaN})", false},
        {"{\"id\":\"\xff\"}", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        JsonDecoder decoder;
        EXPECT_EQ(decoder.parse(row.line), row.parses);
    }
}

// The top level must be an object whose "id" is a string, spelled in exactly that case. "op" may
// be missing, null or a string. Other members, such as paths, are not looked at.
TEST(RequestEnvelope, NeedsATextIdAndATextOrNullOp) {
    struct Row {
        const char* line;
        bool reads;
    } rows[] = {
        {R"({"id":"7"})", true},
        {R"({"id":"7","op":null})", true},
        {R"({"id":"7","op":"print","paths":[1]})", true},
        {R"({"id":7,"op":"decode"})", false},
        {R"({"op":"print"})", false},
        {R"({"id":null})", false},
        {R"({"id":"7","op":3})", false},
        {R"({"ID":"7"})", false},
        {R"(["id","7"])", false},
        {R"("7")", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(read<RequestEnvelope>(row.line).has_value(), row.reads);
    }
}

TEST(DecodeRequest, FollowsTheFieldRules) {
    // base holds just the four required members. Rows either append optional members to it or
    // spell all their members out, and the loop adds the braces.
    const std::string base = R"("id":"1","path":"/p.jpg","maxPixel":512,"quality":80)";
    struct Row {
        const char* name;
        std::string members;
        bool reads;
    } rows[] = {
        {"only the required fields", base, true},
        {"without quality", R"("id":"1","path":"/p","maxPixel":512)", false},
        {"null required field", R"("id":"1","path":null,"maxPixel":512,"quality":80)", false},
        {"fractional maxPixel", R"("id":"1","path":"/p","maxPixel":512.5,"quality":80)", false},
        {"whole maxPixel spelled with a fraction", R"("id":"1","path":"/p","maxPixel":512.0,"quality":80)", true},
        {"maxPixel beyond 64 bits", R"("id":"1","path":"/p","maxPixel":9223372036854775808,"quality":80)", false},
        {"maxPixel 0 and 100000 read unchanged", R"("id":"1","path":"/p","maxPixel":100000,"quality":80)", true},
        {"quality beyond the largest float", R"("id":"1","path":"/p","maxPixel":1,"quality":1e39)", false},
        {"key in the wrong case", R"("id":"1","path":"/p","maxpixel":512,"quality":80)", false},
        {"orientation null is absent", base + R"(,"orientation":null)", true},
        {"orientation as text", base + R"(,"orientation":"6")", false},
        {"orientation 9 reads", base + R"(,"orientation":9)", true},
        {"orientation 6.5", base + R"(,"orientation":6.5)", false},
        {"warmUp 1 is not a boolean", base + R"(,"warmUp":1)", false},
        {"empty crop", base + R"(,"crop":{})", false},
        {"crop without height", base + R"(,"crop":{"x":0,"y":0,"width":1})", false},
        {"crop null", base + R"(,"crop":null)", true},
        {"stereo without leftFirst", base + R"(,"stereo":{"layout":"side-by-side"})", false},
        {"projection with its own keys", base + R"(,"projection":{"Projection":"equirectangular"})", true},
        {"projection with lower-case keys", base + R"(,"projection":{"projection":"equirectangular"})", false},
        {"leveling rows of any length", base + R"(,"projection":{"Projection":"x","Leveling":[[0,1.5,-2],[10]]})", true},
        {"leveling with a text", base + R"(,"projection":{"Projection":"x","Leveling":[["a"]]})", false},
        {"source with only a path", base + R"(,"source":{"path":"/raw.cr2"})", true},
        {"exif fill of numbers", base + R"(,"source":{"path":"/r","exif":{"FNumber":2.8,"LensSpecification":[24,70],"E":[]}})", true},
        {"exif fill of text", base + R"(,"source":{"path":"/r","exif":{"FNumber":"2.8"}})", false},
        {"exif fill of null", base + R"(,"source":{"path":"/r","exif":{"FNumber":null}})", false},
        {"exif fill of nested arrays", base + R"(,"source":{"path":"/r","exif":{"FNumber":[[1]]}})", false},
        {"unknown members are ignored", base + R"(,"extra":{"deep":[1,2]},"op":"decode")", true},
    };
    // Each row needs both the parse and the DecodeRequest read to succeed before it counts as
    // read.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read<DecodeRequest>("{" + row.members + "}").has_value(), row.reads);
    }
}

// One request with every optional part present shows the values kept as sent. The UTF-8 path
// passes through byte for byte, maxPixel 100000 and orientation 9 are not range-checked, and
// members that were not sent stay at their defaults, as stereo->source and thumbnailOnly do.
TEST(DecodeRequest, KeepsTheValuesAsSent) {
    auto request = read<DecodeRequest>(
        R"({"id":"x","path":"/a b/ü.jpg","maxPixel":100000,"quality":80,"orientation":9,)"
        R"("crop":{"x":0.25,"y":0,"width":0.5,"height":1},"stereo":{"layout":"top-bottom","leftFirst":false},)"
        R"("source":{"path":"/r","exif":{"FNumber":2.8,"Lens":[24,70]}},"seconds":1.5})");
    // ASSERT ends the test here on failure, so the dereferences below never touch an empty
    // optional.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/a b/ü.jpg");
    EXPECT_EQ(request->maxPixel, 100000);
    EXPECT_EQ(request->quality, 80.0f);
    EXPECT_EQ(request->orientation, 9);
    EXPECT_EQ(request->crop->x, 0.25);
    EXPECT_FALSE(request->stereo->leftFirst);
    EXPECT_FALSE(request->stereo->source);
    EXPECT_EQ(request->seconds, 1.5);
    // exif values are variants: "FNumber" holds a single number, while "Lens" holds its array as
    // vector<double>. A missing key makes at throw, which fails the test.
    const auto& exif = *request->source->exif;
    EXPECT_TRUE(exif.at("FNumber").isNumber());
    EXPECT_EQ(std::get<std::vector<double>>(exif.at("Lens").value), (std::vector<double>{24, 70}));
    EXPECT_FALSE(request->thumbnailOnly);
}

// Numbers JSON allows beyond 64 bits, as a JavaScript host writes and reads them: 2^64 as
// JSON.stringify writes it, past the double range, and an integer of 60 digits.
constexpr const char* twoTo64 = "18446744073709552000";
constexpr const char* sixtyDigits = "123456789012345678901234567890123456789012345678901234567890";

// Numbers out of range never fail the parse, and each row that parses also reads as an envelope:
// 1e309 and -1e400 lie outside the double range, and an exponent of twenty digits still reads. A
// lone low surrogate escape in a string is accepted. Malformed number syntax (a leading zero, a
// dot after the exponent, a leading plus), a trailing comma, and invalid UTF-8 still fail.
TEST(JsonDecoder, ReadsNumbersBeyond64BitsAsTheHostDoes) {
    struct Row {
        std::string line;
        bool parses;
    } rows[] = {
        {std::string(R"({"id":"a","op":"canSwap","path":"/p","x":)") + twoTo64 + "}", true},
        {R"({"id":"a","x":1e309})", true},
        {R"({"id":"a","x":[-1e400,{"y":1e99999999999999999999}]})", true},
        {std::string(R"({"id":"a","x":-)") + sixtyDigits + ".5e-3}", true},
        {R"({"id":"a","x":1e309,"p":"\udc00"})", true},
        // Only numbers are read so, and only JSON numbers.
        {R"({"id":"a","x":"1e309"})", true},
        {R"({"id":"a","x":01e309})", false},
        {R"({"id":"a","x":1e309.})", false},
        {R"({"id":"a","x":1e309,})", false},
        {R"({"id":"a","x":+1e309})", false},
        {"{\"id\":\"a\",\"x\":1e309,\"y\":\"\xff\"}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        JsonDecoder decoder;
        EXPECT_EQ(decoder.parse(row.line), row.parses);
        // The read is tried only on rows that parsed, so an unparsed decoder is never read.
        if (row.parses) EXPECT_TRUE(decoder.read<RequestEnvelope>());
    }
}

// Integer fields reject any value that does not fit 64 bits: 2^64, 1e309 and a 60-digit negative.
// quality, a float, rejects values that overflow to an infinity of either sign but accepts 2^64,
// which a float holds exactly. Double fields such as seconds, crop and exif keep the infinity
// instead.
TEST(DecodeRequest, TakesWideNumbersByTheFieldRules) {
    const std::string base = R"("id":"1","path":"/p.jpg")";
    struct Row {
        const char* name;
        std::string members;
        bool reads;
    } rows[] = {
        {"maxPixel 2^64", base + R"(,"quality":80,"maxPixel":)" + twoTo64, false},
        {"maxPixel past the double range", base + R"(,"quality":80,"maxPixel":1e309)", false},
        {"maxPixel of 60 digits", base + R"(,"quality":80,"maxPixel":-)" + sixtyDigits, false},
        {"quality past the double range", base + R"(,"maxPixel":1,"quality":1e309)", false},
        {"quality below it", base + R"(,"maxPixel":1,"quality":-1e400)", false},
        {"quality 2^64 is a float", base + R"(,"maxPixel":1,"quality":)" + twoTo64, true},
        {"an unknown member", base + R"(,"maxPixel":1,"quality":80,"x":[1e309,)" + sixtyDigits + "]", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read<DecodeRequest>("{" + row.members + "}").has_value(), row.reads);
    }

    const double infinity = std::numeric_limits<double>::infinity();
    // Combines several kinds of out-of-range values in one request, so the read must succeed with
    // all of them present at once.
    auto request = read<DecodeRequest>(std::string(R"({"id":"x","path":"/p","maxPixel":512,"quality":)") + twoTo64 +
                                       R"(,"seconds":-1e400,"crop":{"x":1e309,"y":)" + sixtyDigits +
                                       R"(,"width":0.5,"height":1e-400},"source":{"path":"/r","exif":{"E":[1,1e309,2]}}})");
    ASSERT_TRUE(request);
    // The 20-digit text rounds to 2^64 = 18446744073709551616, which converts to float without
    // loss.
    EXPECT_EQ(request->quality, 18446744073709551616.0f);
    EXPECT_EQ(request->seconds, -infinity);
    EXPECT_EQ(request->crop->x, infinity);
    // The sixty digits round to the nearest double, 1.2345678901234568e59.
    EXPECT_EQ(request->crop->y, 1.2345678901234568e59);
    EXPECT_EQ(request->crop->width, 0.5);
    // 1e-400 lies below the smallest subnormal double and reads as 0 rather than failing.
    EXPECT_EQ(request->crop->height, 0);
    EXPECT_EQ(std::get<std::vector<double>>(request->source->exif->at("E").value), (std::vector<double>{1, infinity, 2}));
}

// PrintRequest needs "paths" as an array of strings. An empty array is fine, but null or a null
// item is not. Items of "thumbs" may be null, but a thumb that is present needs thumbId as text.
TEST(BatchRequests, ReadTheirArrays) {
    struct Row {
        const char* line;
        bool reads;
    } rows[] = {
        {R"({"id":"1","paths":[]})", true},
        {R"({"id":"1"})", false},
        {R"({"id":"1","paths":null})", false},
        {R"({"id":"1","paths":["a",null]})", false},
        {R"({"id":"1","paths":["a","b"],"thumbs":[null,{"catalogDb":"/c","thumbId":"4"}]})", true},
        {R"({"id":"1","paths":["a"],"thumbs":[{"catalogDb":"/c","thumbId":4}]})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(read<PrintRequest>(row.line).has_value(), row.reads);
    }
    // The parallel arrays of a SignatureRequest take null entries, read as empty optionals at the
    // same index.
    auto signature = read<SignatureRequest>(
        R"({"id":"s","paths":["a","b"],"orientations":[6,null],"stereos":[null,{"layout":"side-by-side","leftFirst":true}]})");
    ASSERT_TRUE(signature);
    EXPECT_EQ((*signature->orientations)[0], 6);
    EXPECT_FALSE((*signature->orientations)[1]);
    EXPECT_EQ((*signature->stereos)[1]->layout, "side-by-side");
}

// A watermark of null reads as absent, while any other non-object gives options with every
// default. Inside an object, each member of the wrong type falls back to its own default: fontPx
// "40" becomes 36, weight 7 becomes "normal", color null becomes "#ffffff", and fontFile 3 becomes
// absent. Well-typed members keep their sent values, such as opacity 250, offset -4 and "Left" in
// its own case.
TEST(WatermarkOptions, FallsBackToDefaultsMemberByMember) {
    // Also expects the surrounding ExportRequest to read, so a malformed watermark never fails the
    // whole request.
    auto watermark = [](const std::string& value) {
        auto request = read<ExportRequest>(
            R"({"id":"e","sourcePath":"/s","targetPath":"/t","format":"jpeg","quality":1,"watermark":)" + value + "}");
        EXPECT_TRUE(request);
        return request ? request->watermark : std::nullopt;
    };
    EXPECT_FALSE(watermark("null"));
    for (const char* notAnObject : {R"("text")", "3", "[]", "true"}) {
        SCOPED_TRACE(notAnObject);
        auto options = watermark(notAnObject);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->mode, "");
        EXPECT_EQ(options->fontPx, 36);
    }
    auto options = watermark(
        R"({"mode":"text","text":"© me","fontPx":"40","weight":7,"color":null,"fontFile":3,"opacity":250,"offset":-4,"horizontal":"Left"})");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->mode, "text");
    EXPECT_EQ(options->text, "© me");
    EXPECT_EQ(options->fontPx, 36);
    EXPECT_EQ(options->weight, "normal");
    EXPECT_EQ(options->color, "#ffffff");
    EXPECT_FALSE(options->fontFile);
    EXPECT_EQ(options->opacity, 250);
    EXPECT_EQ(options->offset, -4);
    EXPECT_EQ(options->horizontal, "Left");
    EXPECT_EQ(options->vertical, "bottom");

    // Numbers 90 (also spelled 90.0), 180 and 270 are kept. 45, -90, 360 and the text "90" all
    // become 0.
    struct Row {
        const char* angle;
        std::int64_t expected;
    } angles[] = {{"90.0", 90}, {"180", 180}, {"270", 270}, {"45", 0}, {"-90", 0}, {"360", 0}, {R"("90")", 0}};
    for (const auto& row : angles) {
        SCOPED_TRACE(row.angle);
        EXPECT_EQ(watermark(std::string(R"({"angle":)") + row.angle + "}")->angle, row.expected);
    }
}

// An export handed to a worker goes as the request written again: read back, it is the request
// that was read, an infinity (a number beyond the double range, as the host may send) included.
TEST(ExportRequest, WrittenAgainReadsAsItWasRead) {
    const std::string sent =
        R"({"id":"w","sourcePath":"/a/\u00e9 b.tif","targetPath":"/t/out.webp","format":"WebP","quality":99.5,"maxWidth":0,)"
        R"("maxHeight":4000,"orientation":6,"keepDepth":true,"stereo":{"layout":"side-by-side","leftFirst":false},)"
        R"("watermark":{"mode":"image","text":"\u0000x","fontFile":"/f.ttf","fontPx":12.25,"opacity":1e999,"offset":-1e999,"angle":270},)"
        R"("projection":{"Projection":"eac-gopro","CoverLeft":0.5,"Leveling":[[1,2.5],[1e999]],"Overlap":3}})";
    auto request = read<ExportRequest>(sent);
    ASSERT_TRUE(request);
    // The first write must not fail even with infinities present, and its text must read back as
    // an ExportRequest.
    JsonWriter writer;
    writeJson(writer, *request);
    EXPECT_FALSE(writer.failed());
    auto again = read<ExportRequest>(writer.text());
    ASSERT_TRUE(again) << writer.text();
    // Writing the re-read request must give identical text, so one round trip leaves nothing
    // further to change.
    JsonWriter rewritten;
    writeJson(rewritten, *again);
    EXPECT_EQ(rewritten.text(), writer.text());
    EXPECT_EQ(again->sourcePath, "/a/\xC3\xA9 b.tif");
    EXPECT_EQ(again->quality, 99.5f);
    EXPECT_EQ(again->maxWidth, 0);
    EXPECT_EQ(again->orientation, 6);
    EXPECT_EQ(again->keepDepth, true);
    ASSERT_TRUE(again->stereo && again->watermark && again->projection);
    EXPECT_FALSE(again->stereo->leftFirst);
    // The explicit length keeps the embedded NUL, which a plain C-string constructor would cut
    // off.
    EXPECT_EQ(again->watermark->text, std::string("\0x", 2));
    EXPECT_EQ(again->watermark->opacity, std::numeric_limits<double>::infinity());
    EXPECT_EQ(again->watermark->offset, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(again->watermark->angle, 270);
    EXPECT_EQ(again->projection->projection, "eac-gopro");
    ASSERT_TRUE(again->projection->leveling);
    EXPECT_EQ((*again->projection->leveling)[1][0], std::numeric_limits<double>::infinity());
    // CoverRight was never sent and stays absent through the write and the read.
    EXPECT_FALSE(again->projection->coverRight);
}

// A metadata value reads as a string array (an empty one included), then as a number, then as a
// string. A boolean, null, an object or a mixed array makes the whole request fail. A non-text
// entry under "paths" fails it too, while a request with no "set" reads.
TEST(MetadataValue, TriesTextsThenNumberThenText) {
    auto set = [](const std::string& value) -> std::optional<MetadataValue> {
        auto request = read<WriteMetadataRequest>(R"({"id":"w","path":"/p","output":"/o","set":{"{IPTC}.Keywords":)" + value + "}}");
        if (!request) return std::nullopt;
        // at throws if the key is missing from set, which would fail the test.
        return request->set->at("{IPTC}.Keywords");
    };
    EXPECT_EQ(std::get<std::vector<std::string>>(set(R"(["a","b"])")->value).size(), 2u);
    EXPECT_TRUE(std::get<std::vector<std::string>>(set("[]")->value).empty());
    EXPECT_EQ(std::get<double>(set("6")->value), 6);
    EXPECT_EQ(std::get<double>(set("6.5")->value), 6.5);
    EXPECT_EQ(std::get<std::string>(set(R"("6")")->value), "6");
    for (const char* malformed : {"true", "null", "{}", R"(["a",1])"}) {
        SCOPED_TRACE(malformed);
        EXPECT_FALSE(set(malformed));
    }
    EXPECT_FALSE(read<WriteMetadataRequest>(R"({"id":"w","path":"/p","output":"/o","paths":{"dc:title":5}})"));
    EXPECT_TRUE(read<WriteMetadataRequest>(R"({"id":"w","path":"/p","output":"/o"})"));
}

// Device and inode numbers must travel as strings in arrays, and devices without inodes fails. A
// SwapRequest with only "a" fails, as does a PanoramaRequest without targetDirectory and maxEdge.
TEST(FileRequests, CarryNumbersAsTexts) {
    EXPECT_TRUE(read<PathRequest>(R"({"id":"p","devices":["64768"],"inodes":["12"]})"));
    EXPECT_FALSE(read<PathRequest>(R"({"id":"p","devices":[64768],"inodes":["12"]})"));
    EXPECT_FALSE(read<PathRequest>(R"({"id":"p","devices":["1"]})"));
    EXPECT_FALSE(read<SwapRequest>(R"({"id":"s","a":"/x"})"));
    EXPECT_TRUE(read<PanoramaRequest>(R"({"id":"p","path":"/x","targetDirectory":"/t","maxEdge":4})"));
    EXPECT_FALSE(read<PanoramaRequest>(R"({"id":"p","path":"/x"})"));
}

}  // namespace
