#include "Operations/WholeExport.hpp"

#include "Decoding/ImageDecoder.hpp"
#include "Decoding/PictureWorker.hpp"
#include "Decoding/VectorRender.hpp"
#include "Decoding/WorkerJob.hpp"
#include "Encoding/ImageEncoder.hpp"
#include "Encoding/Watermark.hpp"
#include "Execution/BoundedChild.hpp"
#include "Execution/FreedMemory.hpp"
#include "Protocol/JsonDecoder.hpp"
#include "Protocol/JsonWriter.hpp"

#include "Platform/Files/Descriptor.hpp"
#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/ByteReader.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace WholeExport {
namespace {

using ImageEncoder::Error;
using ImageEncoder::ErrorKind;

std::atomic<bool> inWorkers{false};

// The answer an export job writes beside the texts of its request.
constexpr std::size_t largestAnswer = 1 << 16;

// The last argument of a job whose watermark's picture is not read (Export::SourceFallback::markOmitted).
constexpr const char* unmarked = "unmarked";

// What an export job writes: "W" and what was written (its width and height, whether its frame
// looked blank, and the watermark's message if any), or "F" and the failure (its kind, the picture's
// error, the width and height of a picture too large, and its detail), or "L" and the failure of
// the source's picture road, whose system thumbnail is left to the service, or "M" and the longer
// side to ask it at where the watermark's picture's is; or "E" and
// ThumbnailError::tooLarge when the worker ran out of its memory. Numbers are 8 bytes
// little-endian, texts their length and their bytes.
class Answer {
public:
    void number(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void text(const std::string& value) {
        number(value.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> written(const Export::Written& done) {
    Answer answer;
    answer.byte('W');
    answer.number(static_cast<std::uint64_t>(done.width));
    answer.number(static_cast<std::uint64_t>(done.height));
    answer.byte(done.frameBlank ? 1 : 0);
    answer.byte(done.watermarkMessage ? 1 : 0);
    answer.text(done.watermarkMessage.value_or(std::string{}));
    return {answer.bytes().begin(), answer.bytes().end()};
}

std::vector<std::uint8_t> failed(const Error& error) {
    Answer answer;
    answer.byte('F');
    answer.byte(static_cast<std::uint8_t>(error.kind));
    answer.byte(static_cast<std::uint8_t>(error.pictureError));
    answer.number(static_cast<std::uint64_t>(error.width));
    answer.number(static_cast<std::uint64_t>(error.height));
    answer.text(error.detail);
    return {answer.bytes().begin(), answer.bytes().end()};
}

std::vector<std::uint8_t> leftToService(DecodeError failure) { return {'L', static_cast<std::uint8_t>(failure)}; }
// The watermark's picture, which only the system's thumbnail would read, left to the service.
std::vector<std::uint8_t> markLeftToService(std::int64_t edge) {
    Answer answer;
    answer.byte('M');
    answer.number(static_cast<std::uint64_t>(edge));
    return {answer.bytes().begin(), answer.bytes().end()};
}

// The answer's bytes, gathered as they come: a few bytes and a watermark's message, which names at
// most what the request does (a font, a file) and so is bounded with it.
// The room is made as the bytes come, never the whole limit at once: the limit counts a request's
// texts, which may be megabytes long where the answer is a few bytes.
class Gathered : public BoundedChild::Sink {
public:
    explicit Gathered(std::size_t limit) : limit_(limit) {}
    std::span<std::uint8_t> room() override {
        if (used_ == buffer_.size()) buffer_.resize(std::min(limit_, used_ + largestAnswer));
        return std::span(buffer_).subspan(used_);
    }
    void filled(std::size_t count) override { used_ += count; }
    std::span<const std::uint8_t> bytes() const { return std::span(buffer_).first(used_); }

private:
    std::size_t limit_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

// The failures of a picture road that are never handed to the system's thumbnailer: a short file,
// a picture too large to decode, a decoder that was stopped (and a picture left to be measured,
// which a worker never answers).
bool keptFromFallback(DecodeError failure) {
    return failure == DecodeError::cutShort || failure == DecodeError::tooLarge || failure == DecodeError::decoderStopped ||
           failure == DecodeError::measuredWhole;
}

Result<Export::Written, Error> read(std::span<const std::uint8_t> bytes, Export::SourceFallback& fallback) {
    const Error unreadable{ErrorKind::pictureFailed, std::string(stopped)};
    if (bytes.empty()) return fail(unreadable);
    ByteCursor cursor(bytes.subspan(1), ByteOrder::little);
    const auto text = [&cursor, &bytes]() {
        const std::uint64_t size = cursor.u64();
        const auto taken = cursor.bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size())));
        return std::string(taken.begin(), taken.end());
    };
    if (bytes[0] == 'L' && bytes.size() == 2 && bytes[1] <= static_cast<std::uint8_t>(DecodeError::temporaryUnwritable)) {
        const auto failure = static_cast<DecodeError>(bytes[1]);
        if (!keptFromFallback(failure)) fallback.failure = failure;
        return fail(ImageEncoder::pictureFailed(failure));
    }
    if (bytes[0] == 'M' && bytes.size() == 9) {
        const std::uint64_t edge = cursor.u64();
        if (!cursor.ok() || edge < 1 || edge > static_cast<std::uint64_t>(ImageEncoder::unboundedEdge)) return fail(unreadable);
        fallback.markLeft = true;
        fallback.markEdge = static_cast<std::int64_t>(edge);
        return fail(ImageEncoder::pictureFailed(DecodeError::unreadable));
    }
    if (bytes[0] == 'W') {
        Export::Written done;
        done.width = static_cast<std::int64_t>(cursor.u64());
        done.height = static_cast<std::int64_t>(cursor.u64());
        done.frameBlank = cursor.u8() != 0;
        const bool message = cursor.u8() != 0;
        std::string said = text();
        if (message) done.watermarkMessage = std::move(said);
        if (!cursor.ok()) return fail(unreadable);
        return done;
    }
    if (bytes[0] == 'F') {
        const std::uint8_t kind = cursor.u8(), picture = cursor.u8();
        const auto width = static_cast<std::int64_t>(cursor.u64()), height = static_cast<std::int64_t>(cursor.u64());
        std::string detail = text();
        if (!cursor.ok() || kind > static_cast<std::uint8_t>(ErrorKind::measured) ||
            picture > static_cast<std::uint8_t>(DecodeError::temporaryUnwritable))
            return fail(unreadable);
        return fail(Error{static_cast<ErrorKind>(kind), std::move(detail), static_cast<DecodeError>(picture), width, height});
    }
    if (bytes[0] == 'E' && bytes.size() == 2 && bytes[1] == static_cast<std::uint8_t>(PlatformImage::ThumbnailError::tooLarge))
        return fail(ImageEncoder::pictureFailed(DecodeError::tooLarge));
    return fail(unreadable);
}

// The bytes of the job's second file from `from` up to `to` (its end when nothing).
std::optional<std::vector<std::uint8_t>> secondFile(off_t from = 0, std::optional<off_t> to = std::nullopt) {
    const int descriptor = BoundedChild::secondDescriptor();
    if (descriptor < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    for (off_t at = from;;) {
        const std::size_t wanted = to ? static_cast<std::size_t>(std::min<off_t>(sizeof buffer, *to - at)) : sizeof buffer;
        if (wanted == 0) return bytes;
        const ssize_t count = ::pread(descriptor, buffer, wanted, at);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return to ? std::nullopt : std::optional(std::move(bytes));
        bytes.insert(bytes.end(), buffer, buffer + count);
        at += count;
    }
}

// Why a text mark is left out before the export's picture is decoded (Watermark::textTooLong), where
// what laying it out would hold at least cannot be held beside the least the export holds then:
// the picture of `pixels` (its size as shown, 0 where unknown) at the size it is written, as the
// bitmap of three samples a pixel the text is drawn on, and the bands it is drawn in.
std::optional<std::string> textLeftOut(ExportRequest& request, std::uint64_t pixels) {
    if (!request.watermark || request.watermark->mode != "text") return std::nullopt;
    // Whether the text draws at all, asked of the text where it lies.
    Watermark::Options asked;
    asked.mode = "text";
    asked.text.swap(request.watermark->text);
    const bool draws = Watermark::draws(asked);
    asked.text.swap(request.watermark->text);
    if (!draws) return std::nullopt;
    const std::optional<std::uint64_t> room = PictureWorker::roomLeft();
    if (!room) return std::nullopt;
    const std::uint64_t least = Watermark::leastTextBytes(request.watermark->text) + ImageEncoder::markBandsBytes + pixels * 3;
    if (least <= *room) return std::nullopt;
    return Watermark::textTooLong(request.watermark->text).description();
}

}  // namespace

void install() { inWorkers = true; }

bool installed() { return inWorkers; }

Result<Export::Written, Error> run(const ExportRequest& request, const std::optional<std::vector<std::uint8_t>>& encodedSource,
                                   int descriptor, Export::SourceFallback& fallback) {
    // The job's words: the request as its text, and the room the service holds beside the worker
    // (put in below, once every copy the service keeps of the request is made).
    std::vector<std::string> arguments{jobName, std::string(), std::string()};
    {
        JsonWriter job;
        writeJson(job, request);
        arguments[1] = job.text();
    }
    // A catalog thumbnail's bytes go to the worker as an anonymous file, and the watermark's system
    // thumbnail after them, where it says from which byte on.
    Files::Descriptor bytes;
    if (encodedSource || fallback.markThumbnail) {
        bytes = Files::Descriptor(::memfd_create("quillory-thumbnail", MFD_CLOEXEC));
        if (bytes.get() < 0 || (encodedSource && DurableWrite::writeAll(bytes.get(), *encodedSource) != 0) ||
            (fallback.markThumbnail && DurableWrite::writeAll(bytes.get(), *fallback.markThumbnail) != 0))
            return fail(ImageEncoder::pictureFailed(DecodeError::unreadable));
        if (fallback.markThumbnail) arguments.push_back(std::to_string(encodedSource ? encodedSource->size() : 0));
    }
    if (fallback.markOmitted) arguments.push_back(unmarked);
    // What the service's look at the picture left (its decoder's pipeline, pages freed but kept, a
    // document renderer that told a mark's size) is let go of before the worker is given its share
    // of the gigabyte beside it. That share leaves out all the service holds for the request while
    // the worker runs, measured once it is all made: the request as it was read, the job's words
    // made of it (as long as the request's text, a watermark's line of megabytes too) and the room
    // the answer comes in; nothing of the job is made after.
    PlatformImage::releaseDeferred();
    FreedMemory::giveBack();
    BoundedChild::endIdleBeside(PictureWorker::exportLimits());
    Gathered answer(largestAnswer + arguments[1].size());
    arguments[2] = std::to_string(FreedMemory::residentBytes());
    const auto failure = BoundedChild::run(arguments, descriptor, PictureWorker::exportLimits(), answer, bytes.get());
    Export::SourceFallback left;
    auto done = read(answer.bytes(), left);
    // A worker that said it ran out of memory before it ended answers so; one ended otherwise says
    // nothing of the picture; one never started ran nothing of it.
    if (!done && done.error().kind == ErrorKind::pictureFailed && done.error().pictureError == DecodeError::tooLarge)
        return done;
    if (failure == BoundedChild::Failure::couldNotStart) return fail(Error{ErrorKind::pictureFailed, std::string(notStarted)});
    if (failure) return fail(Error{ErrorKind::pictureFailed, std::string(stopped)});
    fallback.failure = left.failure;
    // A worker handed the watermark's thumbnail never leaves it again.
    fallback.markLeft = left.markLeft && !fallback.markThumbnail;
    fallback.markEdge = left.markEdge;
    return done;
}

int childMain(int argc, char** argv) {
    PlatformImage::silenceLibraries();
    // The words are read where they lie, never copied: the request's text (a watermark's line of
    // megabytes too) is held here as it came, as the reader parsed it and as the request read from
    // it. The reader is kept for the job: let go of before the decode, its room would leave the
    // allocator keeping the decode's large blocks among its own rather than giving them back.
    std::vector<std::string_view> arguments(argv, argv + argc);
    // Last, where the watermark's picture is not to be read.
    const bool omitted = arguments.size() > 3 && arguments.back() == unmarked;
    if (omitted) arguments.pop_back();
    if ((arguments.size() != 3 && arguments.size() != 4) || arguments[0] != jobName) return 2;
    JsonDecoder decoder;
    std::optional<ExportRequest> request;
    if (decoder.parse(arguments[1])) request = decoder.read<ExportRequest>();
    const auto beside = WorkerJob::number(std::string(arguments[2]));
    const auto format = request ? ImageEncoder::exportFormat(request->format) : std::nullopt;
    if (!request || !format || !beside || *beside < 0) return 2;
    // The second file: a catalog thumbnail's bytes, and from the byte the fourth argument names on,
    // the watermark's system thumbnail.
    const auto markFrom = arguments.size() == 4 ? WorkerJob::number(std::string(arguments[3])) : std::nullopt;
    if (arguments.size() == 4 && (!markFrom || *markFrom < 0)) return 2;
    std::optional<std::vector<std::uint8_t>> encodedSource;
    Export::SourceFallback fallback;
    fallback.markOmitted = omitted;
    if (BoundedChild::secondDescriptor() >= 0) {
        if (!markFrom || *markFrom > 0 || request->sourceThumb) {
            encodedSource = secondFile(0, markFrom ? std::optional<off_t>(*markFrom) : std::nullopt);
            if (!encodedSource) return 2;
        }
        if (markFrom) {
            fallback.markThumbnail = secondFile(static_cast<off_t>(*markFrom));
            if (!fallback.markThumbnail) return 2;
        }
    }

    // Every picture the export decodes is decoded here, where the watch holds it; the largest
    // allocation one of them makes is a plane of the whole picture. A watermark that is a document
    // is drawn here as the service's document workers draw it, beneath the watch, its filters'
    // surfaces and all, and held to their processor time and clock (Export's mark reading).
    PlatformImage::boundProcess();
    VectorRender::installHere();
    std::uint64_t largest = 0, drawnPixels = 0;
    if (!encodedSource)
        if (auto shown = ImageDecoder::displaySize(request->sourcePath, request->orientation, std::nullopt)) {
            largest = static_cast<std::uint64_t>(shown->width) * static_cast<std::uint64_t>(shown->height) * 4;
            const auto output = ImageEncoder::outputSize({shown->width, shown->height}, {request->maxWidth, request->maxHeight});
            drawnPixels = static_cast<std::uint64_t>(output.width) * static_cast<std::uint64_t>(output.height);
        }
    std::vector<std::uint8_t> said;
    {
        PlatformImage::DeferredRelease releasedAtEnd;
        PictureWorker::MemoryWatch watch(static_cast<std::uint64_t>(*beside), largest);
        // A text whose layout cannot be held beside the least the export holds when it is drawn (the
        // picture as the bitmap it is drawn on, and the bands) with all that is held now, the
        // request's copies of the text among it, is left out before the picture is decoded: the
        // export is then written with what its unmarked twin has, and the text said to be too long.
        std::optional<std::string> leftOut = textLeftOut(*request, drawnPixels);
        if (leftOut) {
            request->watermark.reset();
            ::malloc_trim(0);
        }
        auto done = Export::write(*request, *format, encodedSource,
                                  [] { return Result<int, Error>(BoundedChild::fileDescriptor); }, &fallback);
        if (done && leftOut) done->watermarkMessage = std::move(leftOut);
        // A failure where the memory ran out (an allocation the library refused) is the memory's;
        // the system's word on a write is its own.
        if (!done && done.error().kind != ErrorKind::writeFailed && watch.exhausted()) PictureWorker::outOfMemory();
        // Only the source's own failure leaves its thumbnail to the service (a watermark of the
        // same file, not opened here, leaves nothing).
        const bool left = !done && fallback.failure && done.error().kind == ErrorKind::pictureFailed &&
                          done.error().detail.empty() && done.error().pictureError == *fallback.failure;
        said = done                ? written(*done)
               : left              ? leftToService(*fallback.failure)
               : fallback.markLeft ? markLeftToService(fallback.markEdge)
                                   : failed(done.error());
    }
    const int status = WorkerJob::writeAll(said) ? 0 : 1;
    // What the export freed goes back to the system before the job ends.
    ::malloc_trim(0);
    return status;
}

}  // namespace WholeExport
