// The records of the batch operations "classify", "print", "analyze" and "signature". Every result
// array runs parallel to the request's "paths".
#pragma once
#include "Protocol/DecodeRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One thumbnail in a catalog database.
struct ThumbRef {
    // Read from the required key "catalogDb"; together with thumbId it names one thumbnail, and
    // neither may be missing.
    std::string catalogDb;
    std::string thumbId;
};

struct ClassifyRequest {
    std::string id;
    std::vector<std::string> paths;
    // Required on reading, so an empty array has to be sent explicitly.
    std::vector<std::string> admit;
};

struct ClassifyResponse {
    std::string id;
    // There are two levels of optional: the whole array may be left out, and any single entry may
    // be null.
    std::optional<std::vector<std::optional<std::string>>> types;
    std::optional<std::string> error;
};

struct PrintRequest {
    std::string id;
    std::vector<std::string> paths;
    // Left out when the request carries no thumbnail references; a null entry is allowed.
    std::optional<std::vector<std::optional<ThumbRef>>> thumbs;
};

struct PrintResponse {
    std::string id;
    std::optional<std::vector<std::optional<std::string>>> prints;
    std::optional<std::vector<std::optional<std::int64_t>>> printSizes;
    std::optional<std::vector<std::optional<std::string>>> printReasons;
    std::optional<std::string> error;
};

struct AnalyzeRequest {
    std::string id;
    std::vector<std::string> paths;
    std::optional<std::vector<std::optional<ThumbRef>>> thumbs;
    // Optional rather than a plain bool, so an absent key stays distinct from false.
    std::optional<bool> warmUp;
};

// The result for one item of "analyze"; with nothing set it is written as {}.
struct ThumbnailAnalysis {
    std::optional<AutoKeywords> keywords;
    std::optional<std::string> keywordsReason;
    std::optional<std::string> featurePrint;
    std::optional<std::int64_t> featurePrintSize;
    std::optional<std::string> featurePrintReason;
    std::optional<std::string> error;
};

struct AnalyzeResponse {
    std::string id;
    // Entries are not optional: an item with nothing to report is still an element, written as {}.
    std::optional<std::vector<ThumbnailAnalysis>> analyses;
    std::optional<std::string> error;
    std::optional<bool> textRecognitionHeld;
};

struct SignatureRequest {
    std::string id;
    std::vector<std::string> paths;
    // Each of these four arrays is optional on its own, and each entry may be null.
    std::optional<std::vector<std::optional<std::int64_t>>> orientations;
    std::optional<std::vector<std::optional<FramePacking>>> stereos;
    std::optional<std::vector<std::optional<VideoProjection>>> projections;
    std::optional<std::vector<std::optional<ThumbRef>>> thumbs;
};

struct SignatureResponse {
    std::string id;
    std::optional<std::vector<std::optional<std::string>>> signatures;
    // Entries are plain bools, so unlike signatures every present entry is a definite true or
    // false.
    std::optional<std::vector<bool>> blanks;
    std::optional<std::string> error;
};

void writeJson(JsonWriter& writer, const ClassifyResponse& response);
void writeJson(JsonWriter& writer, const PrintResponse& response);
void writeJson(JsonWriter& writer, const ThumbnailAnalysis& analysis);
void writeJson(JsonWriter& writer, const AnalyzeResponse& response);
void writeJson(JsonWriter& writer, const SignatureResponse& response);
