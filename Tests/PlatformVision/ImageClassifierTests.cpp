/*
 * Tests ImageClassifier against models that VisionFixtures::makeClassifier builds into a folder
 * from a small JSON description, giving labels.txt and classifier.onnx. A folder with no model
 * loads and classifies to no observations without failing. A built model shows that input is
 * normalised red, green and blue planes, and that raw scores become probabilities. A damaged
 * folder reports its error kind and description prefix only when classify runs, and the last test
 * checks where the installed model folder sits.
 */
#include "Platform/Vision/ImageClassifier.hpp"

#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace PlatformVision;

namespace {

// A 30×20 opaque bitmap of one colour; 600 is its pixel count.
Bitmap plain(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    Bitmap bitmap = Bitmap::blank(30, 20);
    for (int i = 0; i < 600; ++i) {
        bitmap.rgba[i * 4] = red;
        bitmap.rgba[i * 4 + 1] = green;
        bitmap.rgba[i * 4 + 2] = blue;
        bitmap.rgba[i * 4 + 3] = 255;
    }
    return bitmap;
}

}  // namespace

TEST(ImageClassifier, WithoutAModelThereAreNoObservationsAndNoFailure) {
    TestSupport::TemporaryDirectory empty;
    auto classifier = ImageClassifier::load(empty.path());
    EXPECT_FALSE(classifier.hasModel());
    auto observations = classifier.classify(plain(1, 2, 3));
    ASSERT_TRUE(observations.ok());
    EXPECT_TRUE(observations->empty());
}

TEST(ImageClassifier, FeedsNormalisedRedGreenBluePlanesAndSoftmaxesRawScores) {
    // Each label's score is three times one channel's normalised mean: the scores tell the
    // channel order and the normalisation, and raw scores must come back as probabilities.
    TestSupport::TemporaryDirectory folder;
    ASSERT_TRUE(VisionFixtures::makeClassifier(
        folder.path(), R"({"labels":["reddish","greenish","bluish"],"weights":[[3,0,0],[0,3,0],[0,0,3]]})"));
    auto classifier = ImageClassifier::load(folder.path());
    ASSERT_TRUE(classifier.hasModel());

    auto observations = classifier.classify(plain(255, 0, 0));
    ASSERT_TRUE(observations.ok()) << observations.error().description();
    ASSERT_EQ(observations->size(), 3u);
    double scores[3];
    double sum = 0;
    const double channel[3] = {1, 0, 0};
    // Recomputes the expected confidences: red 255 counts as 1 and the other channels as 0 before
    // normalising. exp over the sum is the softmax the classifier must apply to raw scores.
    for (int c = 0; c < 3; ++c) {
        scores[c] = std::exp(3 * (channel[c] - classifierMean[c]) / classifierDeviation[c]);
        sum += scores[c];
    }
    const char* names[] = {"reddish", "greenish", "bluish"};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ((*observations)[c].identifier, names[c]);
        EXPECT_NEAR((*observations)[c].confidence, scores[c] / sum, 1e-4);
    }
}

TEST(ImageClassifier, KeepsScoresThatAreAlreadyProbabilities) {
    TestSupport::TemporaryDirectory folder;
    ASSERT_TRUE(VisionFixtures::makeClassifier(
        folder.path(), R"({"labels":["a","b","c"],"bias":[-0.35667494,-1.6094379,-2.3025851],"softmax":true})"));
    // With softmax set, the model already gives probabilities and they come back as they are. A
    // second softmax would pull 0.7, 0.2 and 0.1 closer together.
    auto observations = ImageClassifier::load(folder.path()).classify(plain(9, 9, 9));
    ASSERT_TRUE(observations.ok());
    EXPECT_NEAR((*observations)[0].confidence, 0.7, 1e-4);
    EXPECT_NEAR((*observations)[1].confidence, 0.2, 1e-4);
    EXPECT_NEAR((*observations)[2].confidence, 0.1, 1e-4);
}

TEST(ImageClassifier, ReportsABrokenInstallation) {
    struct Row {
        const char* name;
        const char* labels;   // written over the generated labels.txt; null removes it
        bool garbageModel;
        ErrorKind kind;
        const char* message;  // the start of the description
    };
    const Row rows[] = {
        {"labels missing", nullptr, false, ErrorKind::labelsUnreadable, "the classifier labels could not be read: "},
        {"fewer labels than scores", "one\ntwo\n", false, ErrorKind::classificationFailed,
         "the classifier could not run: the model gives 3 scores for 2 labels"},
        {"model not ONNX", "one\ntwo\nthree\n", true, ErrorKind::modelUnreadable,
         "the classifier model could not be loaded: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::TemporaryDirectory folder;
        // Every row starts from a model that gives three scores, then damages one file.
        ASSERT_TRUE(VisionFixtures::makeClassifier(folder.path(), R"({"labels":["x","y","z"]})"));
        if (row.labels) {
            std::ofstream(folder / "labels.txt") << row.labels;
        } else {
            std::filesystem::remove(folder / "labels.txt");
        }
        if (row.garbageModel) std::ofstream(folder / "classifier.onnx") << "not a model";
        auto classifier = ImageClassifier::load(folder.path());
        // hasModel stays true in every row, so load only sees that a model is present; the damage
        // shows up when classify runs.
        EXPECT_TRUE(classifier.hasModel());
        auto observations = classifier.classify(plain(0, 0, 0));
        ASSERT_FALSE(observations.ok());
        EXPECT_EQ(observations.error().kind, row.kind);
        // rfind at position 0 is a starts-with test, because most descriptions go on after the
        // colon with a detail that varies.
        EXPECT_EQ(observations.error().description().rfind(row.message, 0), 0u) << observations.error().description();
        // All three failures share the opencv.dnn domain, including the one about labels.
        EXPECT_EQ(observations.error().domain(), "opencv.dnn");
    }
}

TEST(ImageClassifier, FindsItsModelBesideTheInstalledProgram) {
    auto folder = ImageClassifier::installedModelFolder();
    // Only the last three path parts are checked, so the test holds wherever the program is
    // installed.
    EXPECT_EQ(folder.filename(), "models");
    EXPECT_EQ(folder.parent_path().filename(), "quillory");
    EXPECT_EQ(folder.parent_path().parent_path().filename(), "share");
}
