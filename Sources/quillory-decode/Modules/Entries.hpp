// The tables of entry points that the modules hand to the program. The program and its modules are
// built together from these declarations; Module.hpp's version check refuses a module from another
// build. Objects pass through as opaque handles that only their own module reads.
#pragma once
#include "Modules/Module.hpp"
#include "Platform/Media/FrameGenerator.hpp"
#include "Platform/Media/MovieAsset.hpp"
#include "Platform/Media/VideoDecoder.hpp"
#include "Platform/Metadata/ExifProperties.hpp"
#include "Platform/Metadata/MetadataEditor.hpp"
#include "Platform/Vision/Bitmap.hpp"
#include "Platform/Vision/ImageClassifier.hpp"
#include "Platform/Vision/TextRecognition.hpp"
#include "Platform/Vision/VisionError.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Modules {

// FFmpeg: movies and their frames, and single video frames inside pictures.
struct MediaEntries {
    static constexpr const char* name = "media";
    Header header;
    Result<void*, Media::Error> (*openMovie)(const std::filesystem::path& path,
                                             std::chrono::nanoseconds budget);
    void (*closeMovie)(void* movie);
    double (*duration)(const void* movie);
    const std::vector<Media::VideoTrack>& (*videoTracks)(const void* movie);
    const std::vector<Media::AudioTrack>& (*audioTracks)(const void* movie);
    const Media::Metadata& (*metadata)(const void* movie);
    std::optional<std::vector<std::uint8_t>> (*firstSample)(void* movie, const Media::VideoTrack& track);
    bool (*expired)(const void* movie);
    Result<void*, Media::Error> (*createGenerator)(void* movie, const Media::VideoTrack& track, int maxPixel,
                                                   Media::Range range);
    void (*closeGenerator)(void* generator);
    Result<Media::Frame, Media::Error> (*frame)(void* generator, double seconds, Media::Tolerance tolerance);
    Result<Media::FrameFormat, Media::CallError> (*makeFormatDescription)(std::uint32_t codecType, int width,
                                                                          int height);
    Result<Media::RGBFrame, Media::CallError> (*decodeFrame)(const Media::FrameFormat& format,
                                                             std::span<const std::uint8_t> data);
    std::optional<Media::RGBFrame> (*convertYUV420)(int width, int height, std::span<const std::uint8_t> yPlane,
                                                    std::span<const std::uint8_t> uPlane,
                                                    std::span<const std::uint8_t> vPlane);
};

// tesseract.
struct TextRecognitionEntries {
    static constexpr const char* name = "text-recognition";
    Header header;
    Result<std::vector<PlatformVision::TextObservation>, PlatformVision::Error> (*recognizeText)(
        const PlatformVision::Bitmap& bitmap, std::stop_token stop);
};

// OpenCV's dnn: a classifier is loaded from a folder, asked, and released.
struct ClassifierEntries {
    static constexpr const char* name = "classifier";
    Header header;
    void* (*load)(const std::filesystem::path& folder);
    void (*release)(void* classifier);
    Result<std::vector<PlatformVision::Observation>, PlatformVision::Error> (*classify)(
        const void* classifier, const PlatformVision::Bitmap& bitmap);
};

// exiv2: EXIF and IPTC read, metadata edited, photo sphere packets written. An editor passes as
// a handle.
struct MetadataEntries {
    static constexpr const char* name = "metadata";
    Header header;
    ExifProperties::Found (*fromBytes)(std::span<const std::uint8_t> bytes);
    ExifProperties::Found (*fromExifBlock)(std::span<const std::uint8_t> block);
    std::map<std::string, std::string> (*readPanorama)(std::span<const std::uint8_t> packet);
    std::optional<std::string> (*panoramaPacket)(const std::vector<std::pair<std::string, std::string>>& tags);
    bool (*isWritable)(std::span<const std::uint8_t> bytes);
    Result<void*, MetadataEditor::Error> (*openEditor)(std::vector<std::uint8_t> bytes);
    void (*closeEditor)(void* editor);
    bool (*setProperty)(void* editor, std::string_view group, std::string_view name,
                        const MetadataEditor::Value& value);
    void (*removeProperty)(void* editor, std::string_view group, std::string_view name);
    bool (*setPath)(void* editor, std::string_view path, const std::string& text);
    void (*removePath)(void* editor, std::string_view path);
    Result<std::vector<std::uint8_t>, MetadataEditor::Error> (*write)(void* editor);
    std::optional<PropertyValue> (*property)(const void* editor, std::string_view group, std::string_view name);
    std::optional<MetadataEditor::PlainValue> (*matchingTag)(const void* editor, std::string_view group,
                                                             std::string_view name);
    std::optional<std::string> (*textAtPath)(const void* editor, std::string_view path);
    bool (*hasPath)(const void* editor, std::string_view path);
    std::string (*shownAs)(std::string_view group, std::string_view name, const std::string& text);
};

}  // namespace Modules

// Each module defines this, with its own table's type, and exports nothing else.
#define QUILLORY_MODULE_ENTRIES(Table) \
    extern "C" __attribute__((visibility("default"))) const Modules::Table quillory_module_entries
