#include "Platform/Vision/TextRecognition.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <algorithm>
#include <memory>

namespace PlatformVision {
namespace {

// Gray over white: dark lettering on a transparent ground (a logo, a scan with alpha) stays
// readable, where over black it would vanish. Light lettering on white is found inverted.
GrayBitmap grayOverWhite(const Bitmap& bitmap) {
    GrayBitmap gray = grayOver(bitmap);
    for (std::size_t i = 0; i < gray.gray.size(); ++i) {
        gray.gray[i] = static_cast<std::uint8_t>(std::min(255, gray.gray[i] + (255 - bitmap.rgba[i * 4 + 3])));
    }
    return gray;
}

GrayBitmap prepared(const Bitmap& bitmap) {
    GrayBitmap gray = grayOverWhite(bitmap);
    const int longSide = std::max(gray.width, gray.height);
    double scale = 1;
    if (longSide > maxRecognitionSide) {
        scale = static_cast<double>(maxRecognitionSide) / longSide;
    } else if (longSide < preferredRecognitionSide) {
        scale = std::min(3.0, static_cast<double>(preferredRecognitionSide) / longSide);
    }
    if (scale == 1) return gray;
    int width = std::max(1, static_cast<int>(gray.width * scale + 0.5));
    int height = std::max(1, static_cast<int>(gray.height * scale + 0.5));
    return resampled(gray, width, height, Interpolation::high);
}

struct Engine {
    tesseract::TessBaseAPI api;
    ~Engine() { api.End(); }
};

// The recognizer's cancel hook, asked before each word it reads.
bool stopAsked(void* stop, int) { return static_cast<const std::stop_token*>(stop)->stop_requested(); }

// The recognizer's parallel loops run on the calling thread alone while a recognition lasts. Their
// threads wait for each other by spinning: on a busy machine one line can take minutes of
// processor time that way, and the cancel hook is only asked between words. Alone, the thread
// reads the same lines at a fraction of the processor time, and reaches the hook at every word.
class OnThisThreadAlone {
public:
    OnThisThreadAlone() : levels_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
    OnThisThreadAlone(const OnThisThreadAlone&) = delete;
    OnThisThreadAlone& operator=(const OnThisThreadAlone&) = delete;
    ~OnThisThreadAlone() { omp_set_max_active_levels(levels_); }

private:
    int levels_;
};

}  // namespace

Result<std::vector<TextObservation>, Error> recognizeText(const Bitmap& bitmap, std::stop_token stop) {
    if (bitmap.isEmpty()) return fail(Error{ErrorKind::emptyPicture, {}, 1});
    GrayBitmap gray = prepared(bitmap);
    const OnThisThreadAlone alone;
    try {
        auto engine = std::make_unique<Engine>();
        // The engine's diagnostics would otherwise reach standard error, which carries only the
        // program's own lines.
        std::vector<std::string> names{"debug_file"};
        std::vector<std::string> values{"/dev/null"};
        int status = engine->api.Init(nullptr, "eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false);
        if (status != 0) {
            return fail(Error{ErrorKind::recognizerUnavailable, "the English recognition data could not be loaded",
                              status});
        }
        engine->api.SetPageSegMode(tesseract::PSM_AUTO);
        engine->api.SetImage(gray.gray.data(), gray.width, gray.height, 1, gray.width);
        engine->api.SetSourceResolution(300);
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = stopAsked;
        monitor.cancel_this = &stop;
        status = engine->api.Recognize(&monitor);
        if (stop.stop_requested()) return fail(Error{ErrorKind::recognitionFailed, "the recognition was stopped", status});
        if (status != 0) return fail(Error{ErrorKind::recognitionFailed, "the page could not be recognized", status});
        std::vector<TextObservation> lines;
        std::unique_ptr<tesseract::ResultIterator> iterator(engine->api.GetIterator());
        if (!iterator) return lines;
        do {
            std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) continue;
            std::string line(text.get());
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
            if (line.empty()) continue;
            float confidence = std::clamp(iterator->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
            lines.push_back({std::move(line), confidence});
        } while (iterator->Next(tesseract::RIL_TEXTLINE));
        return lines;
    } catch (const std::exception& exception) {
        return fail(Error{ErrorKind::recognitionFailed, exception.what()});
    }
}

}  // namespace PlatformVision
