/*
 * Classifies bitmaps with an ONNX network and a label list read from one folder, run through
 * OpenCV's dnn module. load builds a State once; a missing model file leaves hasModel false, so
 * classify returns an empty list, while an unreadable label list or model is stored and returned
 * by every later classify. classify turns the bitmap into a normalised planar float blob, runs the
 * network under the state's mutex, pairs score i with label i, and applies softmax unless the
 * scores already form a distribution. shared loads the installed folder once for the whole
 * process.
 */
#include "Platform/Vision/ImageClassifier.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

namespace PlatformVision {

// Held through a shared_ptr, so copies of one classifier share the network, labels and lock; the
// mutable members let const classify run the network.
struct ImageClassifier::State {
    bool hasModel = false;
    std::optional<Error> failure;
    std::vector<std::string> labels;
    // The network keeps per-run state: one run at a time.
    mutable std::mutex lock;
    mutable cv::dnn::Net net;
};

namespace {

Result<std::vector<std::string>, Error> readLabels(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) return fail(Error{ErrorKind::labelsUnreadable, path.string() + ": " + error.message(), error.value()});
    // The size is checked before reading, so an oversized file is never loaded.
    if (size > maxLabelsBytes) {
        return fail(Error{ErrorKind::labelsUnreadable,
                          path.string() + " is " + std::to_string(size) + " bytes, more than " +
                              std::to_string(maxLabelsBytes)});
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return fail(Error{ErrorKind::labelsUnreadable, path.string() + ": it could not be opened"});
    std::vector<std::string> labels;
    std::string line;
    while (std::getline(stream, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Blank lines inside the list are kept, so each label stays at the index of its network
        // output.
        labels.push_back(line);
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    if (labels.empty()) return fail(Error{ErrorKind::labelsUnreadable, path.string() + " holds no label"});
    return labels;
}

Error fromOpenCV(ErrorKind kind, const cv::Exception& exception) {
    // Prefers OpenCV's bare error text and falls back to what() when it is empty.
    return Error{kind, exception.err.empty() ? std::string(exception.what()) : exception.err, exception.code};
}

// The input blob: the picture stretched over the input square, normalised per channel.
cv::Mat inputBlob(const Bitmap& bitmap) {
    const int side = classifierInputSide;
    // Stretched, not cropped, to the square; alpha is dropped, and premultiplied colour reads as
    // the picture over black.
    Bitmap scaled = resampled(bitmap, side, side, Interpolation::high);
    int shape[] = {1, 3, side, side};
    cv::Mat blob(4, shape, CV_32F);
    float* planes = blob.ptr<float>();
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    for (std::size_t i = 0; i < plane; ++i) {
        const std::uint8_t* p = scaled.rgba.data() + i * 4;
        for (int c = 0; c < 3; ++c) {
            // Planar 1x3xHxW layout: channel c fills its own plane, each value being (byte/255 -
            // mean) / deviation.
            planes[c * plane + i] = (p[c] / 255.0f - classifierMean[c]) / classifierDeviation[c];
        }
    }
    return blob;
}

bool isDistribution(const std::vector<float>& scores) {
    double sum = 0;
    for (float score : scores) {
        if (!(score >= 0 && score <= 1)) return false;
        sum += score;
    }
    return std::fabs(sum - 1) <= 1e-3;
}

void softmax(std::vector<float>& scores) {
    // Subtracting the largest score keeps exp from overflowing; scores is non-empty because it
    // matched the non-empty label list.
    float top = scores.front();
    for (float score : scores) top = std::max(top, score);
    double sum = 0;
    for (float& score : scores) {
        score = std::exp(score - top);
        sum += score;
    }
    for (float& score : scores) score = static_cast<float>(score / sum);
}

}  // namespace

ImageClassifier ImageClassifier::load(const std::filesystem::path& folder) {
    ImageClassifier classifier;
    classifier.state_ = std::make_shared<State>();
    State& state = *classifier.state_;
    std::error_code error;
    const auto model = folder / classifierModelName;
    // A missing model is not a failure: the classifier stays without a model.
    if (folder.empty() || !std::filesystem::is_regular_file(model, error)) return classifier;
    state.hasModel = true;
    auto labels = readLabels(folder / classifierLabelsName);
    if (!labels) {
        state.failure = labels.error();
        return classifier;
    }
    state.labels = std::move(*labels);
    // Sets OpenCV's logging level for the whole process, not just this network.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        state.net = cv::dnn::readNetFromONNX(model.string());
        if (state.net.empty()) state.failure = Error{ErrorKind::modelUnreadable, model.string() + " holds no network"};
    } catch (const cv::Exception& exception) {
        state.failure = fromOpenCV(ErrorKind::modelUnreadable, exception);
    } catch (const std::exception& exception) {
        state.failure = Error{ErrorKind::modelUnreadable, exception.what()};
    }
    return classifier;
}

const ImageClassifier& ImageClassifier::shared() {
    // A function-local static, initialised once even with concurrent first calls; every later call
    // returns that classifier.
    static const ImageClassifier classifier = load(installedModelFolder());
    return classifier;
}

bool ImageClassifier::hasModel() const { return state_ && state_->hasModel; }

Result<std::vector<Observation>, Error> ImageClassifier::classify(const Bitmap& bitmap) const {
    if (!hasModel()) return std::vector<Observation>{};
    const State& state = *state_;
    if (state.failure) return fail(*state.failure);
    if (bitmap.isEmpty()) return fail(Error{ErrorKind::emptyPicture, {}, 1});
    std::vector<float> scores;
    try {
        cv::Mat blob = inputBlob(bitmap);
        std::lock_guard guard(state.lock);
        state.net.setInput(blob);
        cv::Mat output = state.net.forward();
        // Converted to float and made contiguous, so the flat pointer read takes total() values in
        // order.
        if (output.depth() != CV_32F) output.convertTo(output, CV_32F);
        if (!output.isContinuous()) output = output.clone();
        const float* values = output.ptr<float>();
        scores.assign(values, values + output.total());
    } catch (const cv::Exception& exception) {
        return fail(fromOpenCV(ErrorKind::classificationFailed, exception));
    } catch (const std::exception& exception) {
        return fail(Error{ErrorKind::classificationFailed, exception.what()});
    }
    // A score count differing from the label count fails instead of mislabelling.
    if (scores.size() != state.labels.size()) {
        return fail(Error{ErrorKind::classificationFailed,
                          "the model gives " + std::to_string(scores.size()) + " scores for " +
                              std::to_string(state.labels.size()) + " labels"});
    }
    for (float& score : scores) {
        // Non-finite scores become 0 before the distribution test, so softmax never sees NaN.
        if (!std::isfinite(score)) score = 0;
    }
    // Scores already in [0,1] and summing to 1 within 1e-3 are kept; others are taken as logits.
    // Example: 2, 1, 0 become about 0.665, 0.245, 0.090.
    if (!isDistribution(scores)) softmax(scores);
    std::vector<Observation> observations;
    observations.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) observations.push_back({state.labels[i], scores[i]});
    return observations;
}

}  // namespace PlatformVision
