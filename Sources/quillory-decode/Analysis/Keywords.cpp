/*
 * Produces a picture's automatic keywords from three analyses of one premultiplied bitmap. Vision
 * classification is filtered into labels. A colour survey of a small resampled square is named by
 * hue, saturation and value. Text recognition runs through BoundedCall under a time limit.
 * generate collects their word lists and failure reasons, then groups lowercases and deduplicates
 * them so text words never repeat a label or colour word. The recognizer and the flag telling
 * whether any recognition has answered are process-wide statics read by ocrWords. The UTF-8
 * helpers and the small case table serve the word splitting.
 */
#include "Analysis/Keywords.hpp"

#include "Analysis/AnalysisBitmap.hpp"
#include "Execution/BoundedCall.hpp"
#include "Support/Diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_set>

namespace Keywords {
namespace {

// An observation also stays at half the top confidence (labelRelativeShare), which only admits
// more while the top is below 0.1, where half of it falls under this threshold.
constexpr float labelThreshold = 0.05f;
constexpr float labelRelativeShare = 0.5f;
constexpr std::size_t labelCount = 24;
// The survey is 48 x 48 = 2304 pixels; a colour name needs at least a tenth of them, 231 pixels,
// to be listed.
constexpr int surveySide = 48;
constexpr double surveyMinimumCover = 0.1;
// Recognised lines below this confidence contribute no words.
constexpr float minimumTextConfidence = 0.4f;
constexpr std::size_t maxTextWords = 40;

struct HueValue {
    double hue = 0;  // degrees, 0 when the colour has no hue
    double saturation = 0;
    double value = 0;
};

// HSV from channels in 0..1: value is the largest channel, saturation the spread over it, hue the
// sector of the largest channel shifted by the other two. (1, 0.5, 0) gives hue 30, saturation 1,
// value 1; (1, 0, 0.5) gives -30, wrapped to 330.
HueValue hueValue(double red, double green, double blue) {
    double top = std::max({red, green, blue});
    double bottom = std::min({red, green, blue});
    double delta = top - bottom;
    HueValue result;
    result.value = top;
    result.saturation = top > 0 ? delta / top : 0;
    // Grays (delta 0) keep hue 0, so any hue test must check saturation first, as colorName does.
    if (delta > 0) {
        if (top == red) {
            result.hue = 60 * (green - blue) / delta;
        } else if (top == green) {
            result.hue = 60 * ((blue - red) / delta + 2);
        } else {
            result.hue = 60 * ((red - green) / delta + 4);
        }
        if (result.hue < 0) result.hue += 360;
    }
    return result;
}

// Text is split into words on anything but letters and the apostrophe. Letters are those of the
// Latin, Greek and Cyrillic blocks, which covers what the English recognizer can return.
bool isLetter(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // Other code points below 0xC0, digits, punctuation and Latin-1 symbols, are not letters.
    if (c < 0xC0) return false;
    // Latin-1 letters and Latin Extended-A and -B, except the multiplication and division signs.
    if (c <= 0x24F) return c != 0xD7 && c != 0xF7;
    // Greek counts from 0x386 on, with 0x387 excluded.
    if (c >= 0x370 && c <= 0x3FF) return c >= 0x386 && c != 0x387;
    return c >= 0x400 && c <= 0x52F;
}

// Lowers only what the table covers: ASCII, Latin-1 capitals, the alternating pairs of Latin
// Extended-A, basic Greek and Cyrillic capitals; anything else, Latin Extended-B included, comes
// back unchanged. 0x100 (even) becomes 0x101 and 0x139 (odd) becomes 0x13A.
char32_t lowered(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    // In this run capitals sit at even code points; 0x130 is left unchanged.
    if (c >= 0x100 && c <= 0x137) return c % 2 == 0 && c != 0x130 ? c + 1 : c;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0 ? c + 1 : c;
    if (c >= 0x179 && c <= 0x17E) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // These Cyrillic capitals lower 80 places up, to 0x450..0x45F.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Decodes leniently: a bad lead byte, a sequence cut off by the end of the text or a bad
// continuation byte yields U+FFFD and resumes at the very next byte, so valid text after a bad
// byte is still read.
std::u32string decodeUTF8(const std::string& text) {
    std::u32string result;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; stray
        // continuation bytes and other leads give 0.
        int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            result.push_back(0xFFFD);
            ++i;
            continue;
        }
        // 0x7F >> length keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07: C3 A9 gives 0x03,
        // then (0x03 << 6) | 0x29 = 0xE9.
        char32_t c = length == 1 ? byte : byte & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        result.push_back(valid ? c : 0xFFFD);
        i += valid ? length : 1;
    }
    return result;
}

std::string encodeUTF8(const std::u32string& text) {
    std::string result;
    // Picks 1 to 4 bytes by the code point's range; 0xE9 becomes C3 A9.
    for (char32_t c : text) {
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (c >> 18)));
            result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

// The words of one recognised line, in order.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::u32string piece;
    auto finish = [&] {
        // Pieces under three code points are dropped; the rest are lowered and must still be
        // letters or apostrophes. "Hi, O'Neil's 42 cats" gives "o'neil's" and "cats": "Hi" is too
        // short and digits split.
        if (piece.size() >= 3) {
            std::u32string lower;
            bool allLetters = true;
            for (char32_t c : piece) {
                char32_t l = lowered(c);
                if (!isLetter(l) && l != U'\'') allLetters = false;
                lower.push_back(l);
            }
            if (allLetters) words.push_back(encodeUTF8(lower));
        }
        piece.clear();
    };
    for (char32_t c : decodeUTF8(line)) {
        if (isLetter(c) || c == U'\'') {
            piece.push_back(c);
        } else {
            finish();
        }
    }
    // Flushes the last piece, which no separator ended.
    finish();
    return words;
}

// Lower case, no empty entries, no repeats; first occurrences keep their order.
std::vector<std::string> admitted(const std::vector<std::string>& entries) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) {
        std::string lower = encodeUTF8([&] {
            std::u32string text = decodeUTF8(entry);
            for (char32_t& c : text) c = lowered(c);
            return text;
        }());
        // Empty entries are dropped, and so is a repeat after lowering, such as "Red" after "red".
        if (lower.empty() || !seen.insert(lower).second) continue;
        result.push_back(std::move(lower));
    }
    return result;
}

std::string seconds(double value) {
    // Whole values print without decimals, so the 15-second limit reads "15"; others get
    // std::to_string's six decimals.
    if (value == std::floor(value)) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

}  // namespace

const std::set<std::string>& genericIdentifiers() {
    // Built once on first use and shared by every classify call.
    static const std::set<std::string> identifiers{
        "conveyance", "decoration", "frozen", "land",    "liquid",  "machine",    "mammal",      "material",
        "portal",     "structure",  "textile", "tool",   "water_body", "chair_other", "road_other", "train_real"};
    return identifiers;
}

Recognizer& performOCR() {
    // Starts as the platform recognizer; assigning through the returned reference changes what
    // later recognitions run.
    static Recognizer recognizer = PlatformVision::recognizeText;
    return recognizer;
}

bool& ocrAnswered() {
    // Set by ocrWords after any recognition that did not time out, failed ones included.
    static bool answered = false;
    return answered;
}

Outcome generate(const PlatformImage::Picture& picture, TextWait wait) {
    const PlatformVision::Bitmap bitmap = AnalysisBitmap::of(picture);
    // The three analyses run one after another on the same bitmap; the colour survey never reports
    // a failure.
    Words labels = classify(bitmap, labelThreshold, labelRelativeShare, labelCount);
    Colors colors = analyzeColors(bitmap, surveySide, surveyMinimumCover);
    Words text = ocrWords(bitmap, wait);
    std::vector<std::string> textList;
    // The word "text" goes ahead of the recognised words, only when some were found.
    if (!text.words.empty()) {
        textList.push_back("text");
        textList.insert(textList.end(), text.words.begin(), text.words.end());
    }
    Outcome outcome;
    outcome.keywords = groups(labels.words, colors.names, colors.descriptors, textList);
    std::vector<std::string> reasons;
    // Reasons keep this order, classification first, joined as "a; b".
    if (labels.reason) reasons.push_back(*labels.reason);
    if (text.reason) reasons.push_back(*text.reason);
    if (!reasons.empty()) {
        std::string joined = reasons.front();
        for (std::size_t i = 1; i < reasons.size(); ++i) joined += "; " + reasons[i];
        outcome.reason = joined;
    }
    return outcome;
}

Words classify(const PlatformVision::Bitmap& bitmap, float threshold, float relative, std::size_t topCount,
               const PlatformVision::ImageClassifier& classifier) {
    Words result;
    std::vector<PlatformVision::Observation> observations;
    auto classified = classifier.classify(bitmap);
    // A refused classification leaves no observations, so the result holds only the reason.
    if (classified) {
        observations = std::move(*classified);
    } else {
        result.reason = "Vision refused image classification: " + describeVisionError(classified.error());
    }
    // Stable, so equal confidences keep the classifier's order.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
    // The top confidence counts even when its identifier is too generic to become a label.
    const float top = observations.empty() ? 0.0f : observations.front().confidence;
    const auto& generic = genericIdentifiers();
    for (const auto& observation : observations) {
        // Stops at topCount kept labels; skipped generic identifiers do not count towards it.
        if (result.words.size() >= topCount) break;
        if (generic.count(observation.identifier)) continue;
        // With a top of 0.08, an observation at 0.045 stays (at least 0.04) though under the 0.05
        // threshold; with a top of 0.9 the relative test needs 0.45 and the threshold alone
        // decides.
        if (observation.confidence >= threshold || observation.confidence >= relative * top) {
            result.words.push_back(observation.identifier);
        }
    }
    return result;
}

std::string colorName(double red, double green, double blue) {
    const HueValue colour = hueValue(red, green, blue);
    const double h = colour.hue, s = colour.saturation, v = colour.value;
    // The tests run in order, darkness, then low saturation, then brown before the hue bands, so
    // one hue is named by brightness: (0.5, 0.25, 0) has hue 30, saturation 1, value 0.5 and is
    // brown, while (1, 0.5, 0) is orange.
    if (v < 0.12) return "black";
    if (s < 0.12 && v > 0.82) return "white";
    if (s < 0.12) return "gray";
    if (h >= 10 && h < 45 && v < 0.6) return "brown";
    // Hue stays below 360, so the upper bound only closes the red band.
    if (h < 15 || (h >= 345 && h < 361)) return "red";
    if (h < 45) return "orange";
    if (h < 70) return "yellow";
    if (h < 160) return "green";
    if (h < 200) return "teal";
    if (h < 250) return "blue";
    if (h < 290) return "purple";
    return "pink";
}

Colors analyzeColors(const PlatformVision::Bitmap& bitmap, int side, double minimumCover) {
    Colors result;
    // A side below 1 gives no names and no descriptors.
    if (side < 1) return result;
    // An empty picture reads as the zeroed survey square: all black.
    const PlatformVision::Bitmap survey = bitmap.isEmpty() ? PlatformVision::Bitmap::blank(side, side)
                                                           : PlatformVision::resampled(bitmap, side, side,
                                                                                       PlatformVision::Interpolation::low);
    const int n = side * side;
    std::map<std::string, int> counts;
    std::vector<std::string> order;  // first-seen order, for a stable sort of equal shares
    std::set<std::string> vividNames;
    double valueSum = 0, saturationSum = 0;
    int chromatic = 0, warm = 0, cool = 0, earthy = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t* p = survey.rgba.data() + i * 4;
        // Channels are read as stored, premultiplied, so a transparent pixel counts as black.
        const double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
        const HueValue colour = hueValue(r, g, b);
        std::string name = colorName(r, g, b);
        if (counts[name]++ == 0) order.push_back(name);
        valueSum += colour.value;
        // Only pixels with some saturation and brightness are chromatic; warm, cool, vivid and
        // earthy are judged among them. Hues from 60 to 120 and from 270 to 300 are neither warm
        // nor cool.
        if (colour.saturation >= 0.15 && colour.value >= 0.12) {
            ++chromatic;
            saturationSum += colour.saturation;
            if (colour.hue < 60 || colour.hue >= 300) {
                ++warm;
            } else if (colour.hue >= 120 && colour.hue < 270) {
                ++cool;
            }
            if (colour.value >= 0.4 && colour.saturation >= 0.55) vividNames.insert(name);
            if (((name == "brown" || name == "orange") && colour.saturation < 0.6) ||
                (name == "green" && colour.saturation < 0.45)) {
                ++earthy;
            }
        }
    }
    // Largest count first; equal counts keep the order the names were first seen in.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return counts[a] > counts[b]; });
    for (const auto& name : order) {
        if (static_cast<double>(counts[name]) / n >= minimumCover) result.names.push_back(name);
    }

    const double meanValue = valueSum / n;
    if (meanValue < 0.34) {
        result.descriptors.push_back("dark");
    } else if (meanValue > 0.72) {
        result.descriptors.push_back("light");
    }
    const double chromaticShare = static_cast<double>(chromatic) / n;
    // Mostly achromatic pictures stop here, with no warm, cool, saturation or earthy words. An
    // empty picture ends here with names "black" and descriptors dark, monochrome, black and
    // white, grayscale.
    if (chromaticShare < 0.12) {
        result.descriptors.insert(result.descriptors.end(), {"monochrome", "black and white", "grayscale"});
        return result;
    }
    // With no warm or cool pixels the share is 0.5, which gives neither word; 70 warm and 30 cool
    // give 0.7, warm.
    const double warmShare = warm + cool == 0 ? 0.5 : static_cast<double>(warm) / (warm + cool);
    if (warmShare > 0.66) {
        result.descriptors.push_back("warm");
    } else if (warmShare < 0.34) {
        result.descriptors.push_back("cool");
    }
    const double meanSaturation = chromatic == 0 ? 0 : saturationSum / chromatic;
    // Saturation words need chromatic pixels to cover over 40 % of the survey.
    if (chromaticShare > 0.4) {
        if (meanSaturation > 0.55) {
            result.descriptors.insert(result.descriptors.end(), {"saturated", "vivid"});
        } else if (meanSaturation < 0.32) {
            result.descriptors.insert(result.descriptors.end(), {"muted", "dull"});
        }
    }
    // Earthy needs over 30 % earthy pixels and at most two vivid names; psychedelic needs more
    // than three vivid names and a mean saturation over 0.5.
    if (static_cast<double>(earthy) / n > 0.3 && vividNames.size() <= 2) result.descriptors.push_back("earthy");
    if (vividNames.size() > 3 && meanSaturation > 0.5) result.descriptors.push_back("psychedelic");
    return result;
}

Words ocrWords(const PlatformVision::Bitmap& bitmap, TextWait wait) {
    Words result;
    // While an abandoned recognition still runs, none is started and the held reason is given
    // instead.
    if (BoundedCall::abandoned() > 0) {
        result.reason = textRecognitionHeld;
        return result;
    }
    std::optional<double> limit;
    // Only a warm-up before any recognition has answered waits without a limit; every other call
    // waits at most textRecognitionLimit.
    if (!(wait == TextWait::warmUp && !ocrAnswered())) limit = textRecognitionLimit;

    // The work may outlive this call: it owns its copy of the pixels, of the recognizer and of
    // the cell it answers into.
    using Answer = Result<std::vector<PlatformVision::TextObservation>, PlatformVision::Error>;
    auto answer = std::make_shared<std::optional<Answer>>();
    auto pixels = std::make_shared<const PlatformVision::Bitmap>(bitmap);
    // The recognizer is copied from performOCR now, so replacing it later leaves this work
    // unchanged.
    auto work = [answer, pixels, recognizer = performOCR()](std::stop_token stop) {
        *answer = recognizer(*pixels, std::move(stop));
    };
    BoundedCall::Outcome outcome = BoundedCall::run(limit, work);

    // A timeout leaves ocrAnswered unset, so a later warm-up still waits without a limit.
    if (outcome.kind == BoundedCall::Outcome::Kind::timedOut) {
        Diagnostics::report("text recognition gave no answer within " + seconds(textRecognitionLimit) + " s");
        result.reason = "Vision's text recognition did not answer within " + seconds(textRecognitionLimit) + " s";
        return result;
    }
    // Any answer, even a failure, counts as answered.
    ocrAnswered() = true;
    std::vector<PlatformVision::TextObservation> lines;
    if (outcome.kind == BoundedCall::Outcome::Kind::failed) {
        std::string what = "the text recognition could not be run";
        // The exception is rethrown only to read its message; an exception not derived from
        // std::exception keeps the default wording.
        try {
            if (outcome.error) std::rethrow_exception(outcome.error);
        } catch (const std::exception& exception) {
            what = exception.what();
        } catch (...) {
        }
        result.reason = "Vision refused text recognition: " +
                        describeVisionError(PlatformVision::Error{PlatformVision::ErrorKind::recognitionFailed, what});
    } else if (*answer && !**answer) {
        result.reason = "Vision refused text recognition: " + describeVisionError((**answer).error());
    } else if (*answer) {
        lines = std::move(***answer);
    }

    std::unordered_set<std::string> seen;
    for (const auto& line : lines) {
        if (line.confidence < minimumTextConfidence) continue;
        for (auto& word : wordsOf(line.text)) {
            // At most maxTextWords distinct words across all lines, in recognition order; once the
            // cap is reached every later line stops at its first word.
            if (result.words.size() >= maxTextWords) break;
            if (seen.insert(word).second) result.words.push_back(std::move(word));
        }
    }
    return result;
}

AutoKeywords groups(const std::vector<std::string>& labels, const std::vector<std::string>& names,
                    const std::vector<std::string>& descriptors, const std::vector<std::string>& ocr) {
    AutoKeywords keywords;
    keywords.labels = admitted(labels);
    std::vector<std::string> colors = names;
    // Colour names come before descriptors in one list, deduplicated together.
    colors.insert(colors.end(), descriptors.begin(), descriptors.end());
    keywords.colors = admitted(colors);
    std::unordered_set<std::string> taken;
    for (const auto& word : admitted(labels)) taken.insert(word);
    for (const auto& word : admitted(names)) taken.insert(word);
    for (const auto& word : admitted(descriptors)) taken.insert(word);
    // Text words equal to any label, colour name or descriptor are left out, such as a recognised
    // "red" when red is a listed colour.
    for (auto& word : admitted(ocr)) {
        if (!taken.count(word)) keywords.text.push_back(std::move(word));
    }
    return keywords;
}

}  // namespace Keywords

std::string describeVisionError(const PlatformVision::Error& error) {
    return error.description() + " [" + error.domain() + " " + std::to_string(error.code) + "]";
}

std::string describeVisionError(const std::error_code& error) {
    // Generic and system categories both show as POSIX, so an EFBIG from readWholeFile reads as
    // its message, then "[POSIX" and its number.
    const bool posix = error.category() == std::generic_category() || error.category() == std::system_category();
    return error.message() + " [" + (posix ? std::string("POSIX") : std::string(error.category().name())) + " " +
           std::to_string(error.value()) + "]";
}
