// Image classification: an ONNX classifier run by OpenCV's dnn module, installed beside the program
// as share/quillory/models/classifier.onnx with labels.txt (one label per line, in the order of
// the model's scores). Without an installed model there are no observations and no failure.
#pragma once
#include "Platform/Vision/Bitmap.hpp"
#include "Platform/Vision/VisionError.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace PlatformVision {

struct Observation {
    std::string identifier;
    float confidence = 0;  // 0 to 1
};

// What the model is fed: one picture of side x side pixels stretched over the whole input, red,
// green and blue planes (NCHW, float32), each value (v / 255 - mean) / deviation.
constexpr int classifierInputSide = 224;
constexpr float classifierMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float classifierDeviation[3] = {0.229f, 0.224f, 0.225f};
// A labels file larger than this is refused: it protects memory.
constexpr std::uintmax_t maxLabelsBytes = 4 * 1024 * 1024;

inline constexpr const char* classifierModelName = "classifier.onnx";
inline constexpr const char* classifierLabelsName = "labels.txt";

class ImageClassifier {
public:
    // Where an installed program keeps its model: <prefix>/share/quillory/models for a program
    // in <prefix>/bin, found from the running executable.
    static std::filesystem::path installedModelFolder();

    // Reads the model and its labels from `folder`. With no model file the classifier has no
    // model. A model that does not load, or labels that cannot be read, make a classifier whose
    // every answer is that failure.
    static ImageClassifier load(const std::filesystem::path& folder);

    // The classifier of the installed model, loaded on first use and kept for the process.
    static const ImageClassifier& shared();

    bool hasModel() const;

    // One observation per label, in the labels' order. Scores that are not already
    // probabilities (negative, above 1, or not summing to 1) go through softmax first.
    Result<std::vector<Observation>, Error> classify(const Bitmap& bitmap) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace PlatformVision
