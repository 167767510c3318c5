// The platform layer's classifier and text recognizer as the program sees them: each opens its
// module on first need and passes through its table. A module that cannot be opened fails as the
// library behind it fails to start, so the analysis reports it as its own reason.
#include "Modules/Entries.hpp"

namespace PlatformVision {

Result<std::vector<TextObservation>, Error> recognizeText(const Bitmap& bitmap, std::stop_token stop) {
    auto table = Modules::table<Modules::TextRecognitionEntries>();
    if (!table) return fail(Error{ErrorKind::recognizerUnavailable, table.error()});
    return table.value()->recognizeText(bitmap, std::move(stop));
}

struct ImageClassifier::State {
    bool hasModel = false;
    std::optional<Error> failure;
    const Modules::ClassifierEntries* entries = nullptr;
    void* classifier = nullptr;
    ~State() {
        if (classifier) entries->release(classifier);
    }
};

ImageClassifier ImageClassifier::load(const std::filesystem::path& folder) {
    ImageClassifier classifier;
    classifier.state_ = std::make_shared<State>();
    State& state = *classifier.state_;
    // Without a model there is nothing to run, and OpenCV stays unloaded.
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_regular_file(folder / classifierModelName, error)) return classifier;
    state.hasModel = true;
    auto table = Modules::table<Modules::ClassifierEntries>();
    if (!table) {
        state.failure = Error{ErrorKind::modelUnreadable, table.error()};
        return classifier;
    }
    state.entries = table.value();
    state.classifier = state.entries->load(folder);
    return classifier;
}

const ImageClassifier& ImageClassifier::shared() {
    static const ImageClassifier classifier = load(installedModelFolder());
    return classifier;
}

bool ImageClassifier::hasModel() const { return state_ && state_->hasModel; }

Result<std::vector<Observation>, Error> ImageClassifier::classify(const Bitmap& bitmap) const {
    if (!hasModel()) return std::vector<Observation>{};
    if (state_->failure) return fail(*state_->failure);
    return state_->entries->classify(state_->classifier, bitmap);
}

}  // namespace PlatformVision
