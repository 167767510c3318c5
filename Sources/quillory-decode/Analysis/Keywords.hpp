// Automatic keywords of a picture: labels from image classification, colour words from a small
// pixel survey and words from text recognition, with the reasons of the analyses that failed.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Vision/Bitmap.hpp"
#include "Platform/Vision/ImageClassifier.hpp"
#include "Platform/Vision/TextRecognition.hpp"
#include "Platform/Vision/VisionError.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/Result.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace Keywords {

struct Outcome {
    AutoKeywords keywords;
    std::optional<std::string> reason;  // the failures of the analyses joined by "; "
};

// Words of one analysis and why it failed, if it did.
struct Words {
    std::vector<std::string> words;
    std::optional<std::string> reason;
};

struct Colors {
    std::vector<std::string> names;        // colour names, largest share first
    std::vector<std::string> descriptors;  // "dark", "warm", "monochrome", ...
};

// How long a text recognition may take before it is abandoned, in seconds.
constexpr double textRecognitionLimit = 15;

inline constexpr const char* textRecognitionHeld =
    "Vision's text recognition was not asked: an earlier one in this helper has not answered";

// Classification identifiers too broad to be labels.
const std::set<std::string>& genericIdentifiers();

// The recognizer every text recognition runs, asked to stop through the token once its limit has
// passed; tests put a slow or failing one in its place.
using Recognizer = std::function<Result<std::vector<PlatformVision::TextObservation>, PlatformVision::Error>(
    const PlatformVision::Bitmap&, std::stop_token)>;
Recognizer& performOCR();

// True once any text recognition has returned in this process. Main thread only.
bool& ocrAnswered();

// How long the words wait for their recognition: at most textRecognitionLimit seconds, or, for a
// warm-up while no recognition has answered yet in this process, without a limit.
enum class TextWait { limited, warmUp };

// Labels (threshold 0.05, half the top confidence, 24 at most), colours (a 48 x 48 survey, names
// covering a tenth of it) and recognised words, which wait for one bounded recognition. Never
// fails: a failure becomes part of the reason.
Outcome generate(const PlatformImage::Picture& picture, TextWait wait);

// Classification identifiers of the picture, highest confidence first, generic ones removed; an
// observation stays when its confidence reaches `threshold` or `relative` times the top one.
Words classify(const PlatformVision::Bitmap& bitmap, float threshold, float relative, std::size_t topCount,
               const PlatformVision::ImageClassifier& classifier = PlatformVision::ImageClassifier::shared());

// Colour names and descriptors from the picture stretched over a side x side square.
Colors analyzeColors(const PlatformVision::Bitmap& bitmap, int side, double minimumCover);

// The one colour name of a colour whose channels run from 0 to 1.
std::string colorName(double red, double green, double blue);

// Recognised words (lower case, 3 letters or more, at most 40). Performs nothing while an
// abandoned recognition still runs; a recognition past its limit is stopped (abandoned only when
// it does not stop), reported as a diagnostic line and in the reason.
Words ocrWords(const PlatformVision::Bitmap& bitmap, TextWait wait);

// The keyword lists: labels, colour names then descriptors, and text words that are neither.
AutoKeywords groups(const std::vector<std::string>& labels, const std::vector<std::string>& names,
                    const std::vector<std::string>& descriptors, const std::vector<std::string>& ocr);

}  // namespace Keywords

// One line for a failure of Platform/Vision: its description, then " [", its domain, " ", its code and "]".
std::string describeVisionError(const PlatformVision::Error& error);
std::string describeVisionError(const std::error_code& error);
