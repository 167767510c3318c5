/*
 * Checks how keywords are found for a picture and how they are merged: colour names and
 * descriptors from pixel hue, value and saturation, labels from a classifier loaded from a folder,
 * and words from a text recognizer. Text recognition goes through the function that
 * Keywords::performOCR() returns by reference. RecognizerSwap installs a lambda there for one
 * scope, so each test keeps its swap alive across every ocrWords or generate call it makes.
 * Keywords::ocrAnswered() is process-wide state that tests set first, because a warmUp call runs
 * unbounded while it is false. Bounded calls that overrun 15 s and keep running are counted by
 * BoundedCall::abandoned(), and while that count is above zero, generate declines text
 * recognition.
 */
#include "Analysis/Keywords.hpp"

#include "Execution/BoundedCall.hpp"
#include "TestSupport/AnalysisFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

using namespace AnalysisFixtures;
using namespace TestSupport;
using namespace VisionFixtures;
using PlatformVision::TextObservation;
using Strings = std::vector<std::string>;

namespace {

// Puts a stand-in recognizer in place for one test and the real one back afterwards.
struct RecognizerSwap {
    // Writes through the reference that performOCR() returns, so every later recognition in the
    // process calls this recognizer until the destructor runs.
    explicit RecognizerSwap(Keywords::Recognizer recognizer) { Keywords::performOCR() = std::move(recognizer); }
    // Puts back PlatformVision::recognizeText itself rather than whatever was installed before, so
    // the end of a nested swap leaves the real recognizer in place, not the outer one's.
    ~RecognizerSwap() { Keywords::performOCR() = PlatformVision::recognizeText; }
};

// Builds a recognizer that ignores the bitmap and the stop token and always succeeds with the
// given lines; the lambda captures its own copy of the vector.
Keywords::Recognizer answering(std::vector<TextObservation> lines) {
    return [lines](const PlatformVision::Bitmap&, std::stop_token) {
        return Result<std::vector<TextObservation>, PlatformVision::Error>(lines);
    };
}

// The recognizers swapped in never read pixels, so a 4x4 white bitmap is enough input for
// ocrWords.
PlatformVision::Bitmap tiny() { return drawn(4, 4, "white"); }

}  // namespace

// Each row gives RGB in 0..1 and the expected name, and the rows pin boundaries: (0.5, 0.25, 0)
// has hue 60·0.25/0.5 = 30, which is brown at value 0.5 and orange at 0.9, and (0.9, 0, 0.15) has
// hue −10, or 350, which is still red.
TEST(Keywords, NamesColoursByHueValueAndSaturation) {
    struct Row {
        const char* name;
        double red, green, blue;
        const char* colour;
    };
    const Row rows[] = {
        {"near black", 0.1, 0.05, 0.0, "black"},       {"white", 0.9, 0.9, 0.88, "white"},
        {"mid gray", 0.5, 0.5, 0.5, "gray"},           {"hue 30 dark is brown", 0.5, 0.25, 0, "brown"},
        {"hue 30 bright is orange", 0.9, 0.45, 0, "orange"}, {"hue 350 is red", 0.9, 0, 0.15, "red"},
        {"yellow", 0.9, 0.9, 0.1, "yellow"},           {"green", 0.1, 0.8, 0.2, "green"},
        {"teal", 0.1, 0.7, 0.7, "teal"},               {"blue", 0.1, 0.2, 0.9, "blue"},
        {"purple", 0.5, 0.1, 0.9, "purple"},           {"pink", 0.9, 0.2, 0.6, "pink"},
    };
    for (const auto& row : rows) {
        // All rows share one test, so each failure is tagged with its row's name.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Keywords::colorName(row.red, row.green, row.blue), row.colour);
    }
}

// Each row is a solid 64x40 picture, and analyzeColors must give exactly the listed names and
// descriptors in that order; a fully transparent picture ('none') is expected to read as black and
// dark.
TEST(Keywords, ColourWordsOfPlainPictures) {
    struct Row {
        const char* colour;
        Strings names;
        Strings descriptors;
    };
    const Row rows[] = {
        {"red", {"red"}, {"light", "warm", "saturated", "vivid"}},
        {"lime", {"green"}, {"light", "cool", "saturated", "vivid"}},
        {"blue", {"blue"}, {"light", "cool", "saturated", "vivid"}},
        {"white", {"white"}, {"light", "monochrome", "black and white", "grayscale"}},
        {"black", {"black"}, {"dark", "monochrome", "black and white", "grayscale"}},
        {"gray50", {"gray"}, {"monochrome", "black and white", "grayscale"}},
        {"none", {"black"}, {"dark", "monochrome", "black and white", "grayscale"}},
        {"#966E46", {"brown"}, {"warm", "earthy"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.colour);
        auto colours = Keywords::analyzeColors(drawn(64, 40, row.colour), 48, 0.1);
        EXPECT_EQ(colours.names, row.names);
        EXPECT_EQ(colours.descriptors, row.descriptors);
    }
}

TEST(Keywords, ColourNamesCoveringATenthAreListedLargestFirst) {
    // Three quarters blue, a quarter yellow, and a sliver of red too small to count.
    auto picture = drawn(100, 100, "blue", {"-fill", "yellow", "-draw", "rectangle 0,0 99,24", "-fill", "red",
                                            "-draw", "rectangle 0,96 99,99"});
    // Yellow fills rows 0..24 (25%), red fills rows 96..99 (4%) and blue the other 71%; with 0.1
    // as the minimum share, red drops out and the rest come out in decreasing coverage.
    EXPECT_EQ(Keywords::analyzeColors(picture, 48, 0.1).names, (Strings{"blue", "yellow"}));
}

TEST(Keywords, LabelsFromAnInstalledClassifier) {
    // Each model gives fixed probabilities (softmax of their logarithms) or, for the last two,
    // follows the picture's colour, which checks the channel order and normalisation on the way.
    struct Row {
        const char* name;
        std::string model;
        const char* colour;
        Strings labels;
    };
    // Writes a softmax model whose biases are log(share), so softmax returns each share divided by
    // their sum; the fillers make the shares add to 1, so the listed ones come out unchanged, e.g.
    // 0.06 + 0.04 + 0.02 + 44 × 0.02 = 1.
    auto fixed = [](std::vector<std::pair<std::string, double>> shares, int fillers, double fillerShare) {
        std::string labels, bias;
        auto add = [&](const std::string& label, double share) {
            // Joins labels and biases as JSON array bodies, with a comma before every entry after
            // the first.
            labels.append(labels.empty() ? "\"" : ",\"").append(label).append("\"");
            bias.append(bias.empty() ? "" : ",").append(std::to_string(std::log(share)));
        };
        for (const auto& [label, share] : shares) add(label, share);
        for (int i = 0; i < fillers; ++i) add("filler" + std::to_string(i), fillerShare);
        return R"({"softmax":true,"labels":[)" + labels + "],\"bias\":[" + bias + "]}";
    };
    // Forty labels tied at 0.025 all clear half the top share, so only the cap of 24 applies;
    // first24 checks that ties keep the model's order.
    std::string capped = fixed({}, 40, 0.025);
    Strings first24;
    for (int i = 0; i < 24; ++i) first24.push_back("filler" + std::to_string(i));
    // Each label weighs one input channel by 3 and 'structure' weighs none, so a red picture
    // should score 'reddish' highest and a lime one 'greenish'; swapped channels would give
    // another label.
    const std::string colours =
        R"({"labels":["reddish","greenish","bluish","structure"],"weights":[[3,0,0],[0,3,0],[0,0,3],[0,0,0]]})";
    // Traced with the call's 0.05 and 0.5: in the first row the top share is 0.06, its half 0.03
    // is the bar, so 0.04 passes while 0.02 and the fillers drop; in the third the half of 0.5 is
    // 0.25, yet 0.2 and 0.06 pass and 0.04 drops, so the bar is the lower of 0.05 and half the
    // top. A generic top such as 'structure' sets the bar but is not listed.
    const Row rows[] = {
        {"half the top confidence", fixed({{"top", 0.06}, {"passes", 0.04}, {"dropped", 0.02}}, 44, 0.02), "gray",
         {"top", "passes"}},
        {"a generic top still sets the share", fixed({{"structure", 0.06}, {"passes", 0.04}, {"dropped", 0.025}}, 35, 0.025),
         "gray", {"passes"}},
        {"the threshold", fixed({{"big", 0.5}, {"mid", 0.2}, {"small", 0.06}, {"tiny", 0.04}}, 5, 0.04), "gray",
         {"big", "mid", "small"}},
        {"at most 24, equal ones in the model's order", capped, "gray", first24},
        {"a red picture", colours, "red", {"reddish"}},
        {"a green picture", colours, "lime", {"greenish"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so each load sees only that row's model files.
        TemporaryDirectory folder;
        // ASSERT ends the whole test, not only this row, if the model files cannot be written.
        ASSERT_TRUE(makeClassifier(folder.path(), row.model));
        auto classifier = PlatformVision::ImageClassifier::load(folder.path());
        // After the picture come the fixed floor 0.05, the fraction 0.5 of the top share and the
        // cap of 24 labels, as the rows above trace them.
        auto labels = Keywords::classify(drawn(40, 30, row.colour), 0.05f, 0.5f, 24, classifier);
        EXPECT_FALSE(labels.reason);
        EXPECT_EQ(labels.words, row.labels);
    }
}

TEST(Keywords, AFailingClassifierGivesItsReason) {
    TemporaryDirectory folder;
    ASSERT_TRUE(makeClassifier(folder.path(), R"({"labels":["a","b"]})"));
    // Overwrites labels.txt with one label while the model gives two scores; the mismatch is
    // reported when the classifier runs.
    std::ofstream(folder / "labels.txt") << "only\n";
    auto labels = Keywords::classify(tiny(), 0.05f, 0.5f, 24, PlatformVision::ImageClassifier::load(folder.path()));
    EXPECT_TRUE(labels.words.empty());
    // The reason chains the kind of refusal, the classifier's message and the backend tag with its
    // code in brackets.
    EXPECT_EQ(labels.reason, "Vision refused image classification: the classifier could not run: the model gives 2 "
                             "scores for 1 labels [opencv.dnn 0]");
}

TEST(Keywords, GroupsAdmitLowerCaseWordsOnce) {
    // Words are lower-cased and blanks dropped, and a word keeps only its first place across
    // labels, then colours (names before descriptors), then text: 'text', 'light' and 'beach'
    // already appear earlier, so the text group keeps only 'sunset'.
    auto keywords = Keywords::groups({"Beach", "beach", "", "Text"}, {"blue", "Blue"}, {"light"},
                                     {"text", "light", "Sunset", "beach", "sunset"});
    EXPECT_EQ(keywords.labels, (Strings{"beach", "text"}));
    EXPECT_EQ(keywords.colors, (Strings{"blue", "light"}));
    EXPECT_EQ(keywords.text, (Strings{"sunset"}));
}

TEST(Keywords, RecognisedLinesBecomeWords) {
    // The flag persists between tests in one process, so it is set here to keep the result
    // independent of test order.
    Keywords::ocrAnswered() = true;
    Strings many;
    std::string line41;
    for (int i = 0; i < 41; ++i) {
        std::string word = "word";
        // Appends the digits of i in base 26 as letters, lowest first, so all 41 words are
        // distinct and hold no digits: 0 gives 'word', 1 'wordb', 27 'wordbb'.
        for (int k = i; k > 0; k /= 26) word += static_cast<char>('a' + k % 26);
        line41 += word + " ";
        many.push_back(word);
    }
    // The 41st word is left out of the expectation because ocrWords keeps at most 40.
    many.pop_back();
    struct Row {
        const char* name;
        std::vector<TextObservation> lines;
        Strings words;
    };
    // The first row expects nothing from 'at', 'St' or '42nd' and keeps the apostrophe in "don't";
    // 'on' in the third row is dropped as well. The second row puts the confidence bar between
    // 0.39 and 0.4.
    const Row rows[] = {
        {"short pieces and digits", {{"Don't STOP at 42nd St", 0.9f}}, {"don't", "stop"}},
        {"unsure lines are skipped", {{"harbour", 0.39f}, {"lights", 0.4f}}, {"lights"}},
        {"repeats once, across lines", {{"Lights, LIGHTS", 0.8f}, {"lights on", 0.8f}}, {"lights"}},
        {"accented letters", {{"CAFÉ Olé", 0.8f}}, {"café", "olé"}},
        {"at most 40", {{line41, 0.9f}}, many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Installed for each row and removed at the end of the iteration, so no row sees another
        // row's lines.
        RecognizerSwap swap(answering(row.lines));
        auto words = Keywords::ocrWords(tiny(), Keywords::TextWait::limited);
        EXPECT_FALSE(words.reason);
        EXPECT_EQ(words.words, row.words);
    }
}

TEST(Keywords, ReadsTheWordsOfAPicture) {
    auto picture = pictureOf(drawn(1000, 220, "white", largeText("HARBOUR LIGHTS", 72, 20, 140)));
    // Runs the real recognizer; warmUp lets this first recognition run without the 15 s bound.
    auto outcome = Keywords::generate(picture, Keywords::TextWait::warmUp);
    EXPECT_FALSE(outcome.reason) << *outcome.reason;
    // The text group starts with the word 'text' ahead of the words recognised in the picture.
    EXPECT_EQ(outcome.keywords.text, (Strings{"text", "harbour", "lights"}));
    EXPECT_EQ(outcome.keywords.colors.front(), "white");
}

TEST(Keywords, WarmUpLiftsTheLimitOnlyUntilARecognitionHasAnswered) {
    // Without a limit the recognizer runs on the calling thread; with one, on a thread of its own.
    std::thread::id ranOn;
    // Records the thread that calls the recognizer; ranOn is read only after ocrWords has
    // returned.
    RecognizerSwap swap([&ranOn](const PlatformVision::Bitmap&, std::stop_token) {
        ranOn = std::this_thread::get_id();
        return Result<std::vector<TextObservation>, PlatformVision::Error>(std::vector<TextObservation>{});
    });
    // False means no recognition has answered yet, the state in which warmUp runs unbounded on the
    // caller's thread.
    Keywords::ocrAnswered() = false;
    (void)Keywords::ocrWords(tiny(), Keywords::TextWait::warmUp);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The first answer sets the flag, so the second warmUp call is bounded and runs on a thread of
    // its own.
    EXPECT_TRUE(Keywords::ocrAnswered());
    (void)Keywords::ocrWords(tiny(), Keywords::TextWait::warmUp);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Keywords, ARefusedRecognitionGivesItsReason) {
    Keywords::ocrAnswered() = true;
    RecognizerSwap swap([](const PlatformVision::Bitmap&, std::stop_token) {
        return Result<std::vector<TextObservation>, PlatformVision::Error>(
            fail(PlatformVision::Error{PlatformVision::ErrorKind::recognizerUnavailable, "no data", 1}));
    });
    auto words = Keywords::ocrWords(tiny(), Keywords::TextWait::limited);
    EXPECT_TRUE(words.words.empty());
    // The reason is built from the wording for the error kind, its message, and the engine name
    // with the code, here 'no data' and 1.
    EXPECT_EQ(words.reason, "Vision refused text recognition: the text recognizer could not start: no data [tesseract 1]");
}

TEST(Keywords, ARecognitionPastItsLimitIsStoppedAndHoldsNothing) {
    Keywords::ocrAnswered() = true;
    // Shared so that the flag outlives this scope while the recognizer's thread may still run.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // A recognizer at work until it is asked to stop, as tesseract's cancel hook asks it.
    RecognizerSwap swap([stopped](const PlatformVision::Bitmap&, std::stop_token stop) {
        // Spins until the stop is requested, which the bounded call does when the limit passes, so
        // the lambda returns and its thread ends.
        while (!stop.stop_requested()) {
        }
        *stopped = true;
        return Result<std::vector<TextObservation>, PlatformVision::Error>(std::vector<TextObservation>{{"late words", 0.9f}});
    });
    auto timedOut = Keywords::ocrWords(tiny(), Keywords::TextWait::limited);
    // The recognizer saw the stop and returned, so nothing is abandoned, and its late words are
    // discarded.
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(timedOut.words.empty());
    EXPECT_EQ(timedOut.reason, "Vision's text recognition did not answer within 15 s");
    EXPECT_EQ(BoundedCall::abandoned(), 0);
    // With no thread left running, generate is not turned away with textRecognitionHeld.
    auto next = Keywords::generate(plainPicture(8, 8, "white"), Keywords::TextWait::limited);
    EXPECT_NE(next.reason, Keywords::textRecognitionHeld);
}

TEST(Keywords, ARecognitionPastItsLimitIsAbandonedAndHoldsTheNextOnes) {
    Keywords::ocrAnswered() = true;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // A recognizer stuck at work: its limit is processor time, which it spends until released.
    RecognizerSwap swap([release, calls](const PlatformVision::Bitmap&, std::stop_token) {
        ++*calls;
        while (!*release) {
        }
        return Result<std::vector<TextObservation>, PlatformVision::Error>(
            std::vector<TextObservation>{{"late words", 0.9f}});
    });
    auto started = std::chrono::steady_clock::now();
    auto timedOut = Keywords::ocrWords(tiny(), Keywords::TextWait::limited);
    // Measured on a steady clock: ocrWords gives up only after the full 15 s.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(timedOut.words.empty());
    EXPECT_EQ(timedOut.reason, "Vision's text recognition did not answer within 15 s");
    // The spinning thread is counted as abandoned.
    EXPECT_EQ(BoundedCall::abandoned(), 1);

    // While that thread runs, generate declines text recognition without calling the recognizer
    // again, which calls staying at 1 shows.
    auto held = Keywords::generate(plainPicture(8, 8, "white"), Keywords::TextWait::limited);
    EXPECT_EQ(held.reason, Keywords::textRecognitionHeld);
    EXPECT_EQ(*calls, 1);

    *release = true;
    // Polls up to 200 × 10 ms, about 2 s, for the released thread to finish and leave the count.
    for (int i = 0; i < 200 && BoundedCall::abandoned() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(BoundedCall::abandoned(), 0);
    // With nothing held, recognition runs again and the same recognizer now answers at once; its
    // line splits into 'late' and 'words'.
    auto again = Keywords::ocrWords(tiny(), Keywords::TextWait::limited);
    EXPECT_FALSE(again.reason);
    EXPECT_EQ(again.words, (Strings{"late", "words"}));
}
