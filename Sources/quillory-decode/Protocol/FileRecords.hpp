// The records of the file operations "path", "release", "ubiquity", "swap" and "canSwap".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Only references to JsonWriter appear below, so a forward declaration is enough and this header
// does not pull in the writer.
class JsonWriter;

struct PathRequest {
    std::string id;
    // Reading takes these as JSON strings, not numbers, so a client must quote each device value.
    std::vector<std::string> devices;  // decimal texts
    std::vector<std::string> inodes;   // decimal texts, in the order of devices
};

struct PathResponse {
    std::string id;
    // The list and each entry are optional on their own, so one item can be absent while the list
    // is present.
    std::optional<std::vector<std::optional<std::string>>> paths;
    std::optional<std::vector<std::optional<std::string>>> reasons;
    std::optional<std::string> error;
};

struct ReleaseRequest {
    std::string id;
    std::string catalogDb;
};

struct ReleaseResponse {
    std::string id;
    // An empty value and false are distinct states; the writer is handed both as they stand.
    std::optional<bool> released;
    std::optional<std::string> error;
};

struct UbiquityRequest {
    std::string id;
    std::string path;
    // Missing and null both read as empty here; only true or false is accepted otherwise.
    std::optional<bool> download;
};

struct UbiquityResponse {
    std::string id;
    std::optional<bool> ubiquitous;
    std::optional<bool> downloaded;
    std::optional<bool> downloadRequested;
    std::optional<std::string> error;
};

struct SwapRequest {
    std::string id;
    std::string a;
    std::string b;
};

struct SwapResponse {
    std::string id;
    std::optional<bool> swapped;
    std::optional<std::string> error;
    std::optional<std::int32_t> errorNumber;  // written as "errno"
};

struct CanSwapRequest {
    std::string id;
    std::string path;
};

struct CanSwapResponse {
    std::string id;
    std::optional<bool> canSwap;
    std::optional<std::string> error;
    std::optional<std::int32_t> errorNumber;  // written as "errno"
};

// Only responses get writers in this header; the requests are read by the JsonRead::value
// overloads that JsonRead.hpp declares for each record in its request list.
void writeJson(JsonWriter& writer, const PathResponse& response);
void writeJson(JsonWriter& writer, const ReleaseResponse& response);
void writeJson(JsonWriter& writer, const UbiquityResponse& response);
void writeJson(JsonWriter& writer, const SwapResponse& response);
void writeJson(JsonWriter& writer, const CanSwapResponse& response);
