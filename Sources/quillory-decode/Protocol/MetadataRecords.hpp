// The records of "writeMetadata" and "copyAttributes".
#pragma once
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class JsonWriter;

// One value of the "set" map: read as an array of texts, then a number, then a text.
struct MetadataValue {
    std::variant<std::string, std::vector<std::string>, double> value;
};

struct WriteMetadataRequest {
    std::string id;
    std::string path;
    std::string output;
    std::optional<std::map<std::string, MetadataValue>> set;
    std::optional<std::vector<std::string>> remove;
    std::optional<std::map<std::string, std::string>> paths;
    std::optional<std::vector<std::string>> removePaths;
};

struct WriteMetadataResponse {
    std::string id;
    std::optional<bool> written;
    std::optional<std::string> error;
    std::optional<std::string> reason;
};

struct CopyAttributesRequest {
    std::string id;
    std::string from;
    std::string to;
};

struct CopyAttributesResponse {
    std::string id;
    std::optional<bool> copied;
    std::optional<std::string> error;
};

void writeJson(JsonWriter& writer, const WriteMetadataResponse& response);
void writeJson(JsonWriter& writer, const CopyAttributesResponse& response);
