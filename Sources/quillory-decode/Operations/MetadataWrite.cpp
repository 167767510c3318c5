#include "Operations/MetadataWrite.hpp"

#include "Encoding/ImageEncoder.hpp"
#include "Platform/Files/AttributeCopy.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Platform/Metadata/AuxiliaryImages.hpp"
#include "Platform/Metadata/CanonicalText.hpp"
#include "Platform/Metadata/MetadataEditor.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace MetadataWrite {
namespace {

using MetadataEditor::Editor;
using MetadataEditor::PlainValue;
using PlatformImage::PictureSource;

// The largest picture file rewritten. The source, the written file and their decoded copies are
// all held at once; this keeps one request well inside its memory.
constexpr std::uint64_t maxFileBytes = 128ull << 20;
// The pixel check decodes both pictures no larger than this on their longest side: every pixel
// of pictures up to this size, a reduction of larger ones made alike from both.
constexpr int maxCheckedSide = 4096;

struct Failure {
    std::string reason;
    std::string message;
};

// Whether "output" names the source: the same path, or a link to it or another name of it (the
// same device and inode). Such an output would be the file the operation reads. Asked of paths, it
// only refuses early what is plainly the source; the refusal that holds is made on what was
// opened (the source's descriptor, the output folder's descriptor and the name in it).
bool isSource(const std::string& path, const std::string& output) {
    if (path == output) return true;
    const auto source = Files::identityOf(path);
    const auto target = Files::identityOf(output);
    return source && target && source->isSameFile(*target);
}

bool sameTextAs(const PropertyValue& value, const std::string& expected) {
    auto text = value.as<std::string>();
    return text && CanonicalText::equal(*text, expected);
}

// The value read back for a "set" key against the value set, by the case of the value set.
bool matches(const std::optional<PropertyValue>& found, const MetadataValue& expected) {
    if (!found) return false;
    if (auto text = std::get_if<std::string>(&expected.value)) {
        if (sameTextAs(*found, *text)) return true;
        auto list = found->as<PropertyArray>();
        return list && list->size() == 1 && sameTextAs(list->front(), *text);
    }
    if (auto list = std::get_if<std::vector<std::string>>(&expected.value)) {
        if (auto items = found->as<PropertyArray>()) {
            if (items->size() != list->size()) return false;
            for (std::size_t i = 0; i < list->size(); ++i)
                if (!sameTextAs((*items)[i], (*list)[i])) return false;
            return true;
        }
        return list->size() == 1 && sameTextAs(*found, list->front());
    }
    const double number = std::get<double>(expected.value);
    double stored = 0;
    return found->number(stored) && std::fabs(stored - number) < 0.000001;
}

std::optional<PropertyValue> asProperty(std::optional<PlainValue> plain) {
    if (!plain) return std::nullopt;
    if (auto text = std::get_if<std::string>(&*plain)) return PropertyValue(*text);
    const auto& list = std::get<std::vector<std::string>>(*plain);
    return PropertyValue(PropertyArray(list.begin(), list.end()));
}

// The value of an image property in the written file: as its property map holds it, else its
// XMP mirror.
std::optional<PropertyValue> readBack(const Editor& written, const std::string& group, const std::string& name) {
    if (auto value = written.property(group, name)) return value;
    return asProperty(written.matchingTag(group, name));
}

// Whether the first pictures of the two files have the same size and the same pixels.
bool samePixels(const PictureSource& source, const PictureSource& written) {
    const PropertyMap properties = source.properties(0);
    double width = 0, height = 0;
    auto widthEntry = properties.find("PixelWidth"), heightEntry = properties.find("PixelHeight");
    if (widthEntry != properties.end()) widthEntry->second.number(width);
    if (heightEntry != properties.end()) heightEntry->second.number(height);
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = std::max(width, height) > maxCheckedSide ? maxCheckedSide : 0;
    auto first = source.thumbnail(0, options);
    auto second = written.thumbnail(0, options);
    if (!first || !second) return false;
    const auto& a = *first;
    const auto& b = *second;
    if (a.width() != b.width() || a.height() != b.height() || !(a.format() == b.format())) return false;
    const std::size_t rowLength = static_cast<std::size_t>(a.width()) * a.format().bytesPerPixel();
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), rowLength) != 0) return false;
    return true;
}

bool isWritableType(const std::string& type) {
    return type == "public.jpeg" || type == "public.png" || type == "public.tiff" || type == "org.webmproject.webp";
}

// Applies "set", "paths", "removePaths" and "remove", in that order; the first change that cannot
// be made fails.
std::optional<Failure> applyChanges(const WriteMetadataRequest& request, Editor& editor) {
    if (request.set)
        for (const auto& [key, value] : *request.set) {
            auto split = property(key);
            MetadataEditor::Value edit = std::visit([](const auto& held) { return MetadataEditor::Value(held); }, value.value);
            if (!split || !editor.setProperty(split->first, split->second, edit))
                return Failure{"unsupported", "could not set " + key};
        }
    if (request.paths)
        for (const auto& [path, text] : *request.paths)
            if (!editor.setPath(path, text)) return Failure{"unsupported", "could not set " + path};
    if (request.removePaths)
        for (const auto& path : *request.removePaths) editor.removePath(path);
    if (request.remove)
        for (const auto& key : *request.remove) {
            auto split = property(key);
            if (!split) return Failure{"unsupported", "could not remove " + key};
            editor.removeProperty(split->first, split->second);
        }
    return std::nullopt;
}

// The written file is read back from the disk, as any later reader will see it, and may be half
// as large again as the source.
constexpr std::uint64_t maxWrittenBytes = maxFileBytes + (maxFileBytes >> 1);

const Failure cannotRewrite{"unsupported", "this format can't be rewritten"};

// A file the picture layer does not open but whose type is known, and not one written here (a
// QuickDraw picture, a movie), is a format that cannot be rewritten rather than an unreadable one.
bool isOtherKnownFormat(std::span<const std::uint8_t> bytes, const std::string& path) {
    const auto head = bytes.first(std::min(bytes.size(), ContentType::sniffLength));
    auto type = ContentType::sniff(head, ContentType::extensionOf(path));
    return type && !isWritableType(*type);
}

std::optional<Failure> rewrite(const WriteMetadataRequest& request) {
    const Failure unreadable{"unreadable", "the original could not be read"};
    if (request.path.find('\0') != std::string::npos) return unreadable;
    // Refused before anything is read or written: the output would replace the source.
    if (request.output.find('\0') != std::string::npos) return Failure{"unsupported", "the output path holds a NUL byte"};
    const Failure isOriginal{"unsupported", "the output is the original file"};
    if (isSource(request.path, request.output)) return isOriginal;

    // The source stays open: its attributes are later read from the file that was read, and the
    // output is compared with it, not with whatever its path names later.
    auto original = Files::BoundedFile::open(request.path, maxFileBytes);
    if (!original) return unreadable;
    const auto originalIdentity = Files::identityOf(original->descriptor());
    if (!originalIdentity) return unreadable;
    auto bytes = original->readAll();
    if (!bytes) return unreadable;
    // exiv2 trusts the lengths of a file's chunks, segments and offsets: a file of 151 bytes that
    // claims a chunk of 2 GB costs it that much. Only a file whose container holds together within
    // its own size reaches it.
    if (MetadataEditor::isWritable(*bytes) && !PlatformImage::containerHoldsTogether(*bytes))
        return Failure{"unsupported", "the file's structure runs past its end"};
    auto source = PictureSource::fromBytes(*bytes);
    if (!source || source->count() == 0) return isOtherKnownFormat(*bytes, request.path) ? cannotRewrite : unreadable;
    // Only formats exiv2 writes are handed to it; HEIF containers never are.
    if (!isWritableType(source->type()) || !MetadataEditor::isWritable(*bytes)) return cannotRewrite;
    const std::size_t auxiliaryImages = AuxiliaryImages::count(*bytes);
    std::vector<std::uint8_t> rewritten;
    {
        // The editor holds the source and exiv2's rewritten copy: let both go once written out.
        auto editor = Editor::open(std::move(*bytes));
        if (!editor) return Failure{"unsupported", editor.error().description()};
        if (auto failure = applyChanges(request, *editor)) return failure;
        auto written = editor->write();
        if (!written) return Failure{"unsupported", written.error().description()};
        rewritten = std::move(*written);
    }
    // Made beside "output", where nothing of ours existed before (no file and no planted link is
    // written through), and acted on through its descriptor until it is renamed into place.
    auto output = DurableWrite::Replacement::begin(request.output, 0600);
    if (!output) return Failure{"unsupported", std::strerror(output.error())};
    // The folder is open now: whatever its path has become since, the name in this folder is the
    // one the rename will replace, so that is what must not be the source.
    if (output->targetIs(*originalIdentity)) return isOriginal;
    if (int error = DurableWrite::writeAll(output->descriptor(), rewritten))
        return Failure{"unsupported", std::strerror(error)};
    std::vector<std::uint8_t>().swap(rewritten);

    const Failure unverifiable{"unverified", "the rewritten file could not be read"};
    const int again = ::fcntl(output->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (again < 0) return unverifiable;
    auto writtenFile = Files::BoundedFile::adopt(again, maxWrittenBytes);
    if (!writtenFile) return unverifiable;
    auto writtenBytes = writtenFile->readAll();
    if (!writtenBytes) return unverifiable;
    auto written = PictureSource::fromBytes(*writtenBytes);
    if (!written || written->count() != source->count()) return unverifiable;
    const std::size_t writtenAuxiliaryImages = AuxiliaryImages::count(*writtenBytes);
    auto writtenMetadata = Editor::open(std::move(*writtenBytes));
    if (!writtenMetadata) return unverifiable;

    if (request.set)
        for (const auto& [key, set] : *request.set) {
            auto split = property(key);
            // A clock reads back as the property map writes it: "08:30:00.5" as "08:30:00.50".
            MetadataValue expected = set;
            if (auto text = std::get_if<std::string>(&expected.value))
                *text = MetadataEditor::shownAs(split->first, split->second, *text);
            if (!matches(readBack(*writtenMetadata, split->first, split->second), expected))
                return Failure{"unverified", key + " did not read back"};
        }
    if (request.remove)
        for (const auto& key : *request.remove) {
            auto split = property(key);
            if (readBack(*writtenMetadata, split->first, split->second))
                return Failure{"unverified", key + " is still there"};
        }
    if (request.paths)
        for (const auto& [path, expected] : *request.paths) {
            auto text = writtenMetadata->textAtPath(path);
            if (!text || !CanonicalText::equal(*text, expected)) return Failure{"unverified", path + " did not read back"};
        }
    if (request.removePaths)
        for (const auto& path : *request.removePaths)
            if (writtenMetadata->hasPath(path)) return Failure{"unverified", path + " is still there"};

    // Auxiliary images (depth, disparity, gain maps) are stored by JPEG files only, among the
    // formats written here.
    if (writtenAuxiliaryImages < auxiliaryImages) return Failure{"auxiliary", "an auxiliary image was lost"};
    if (!samePixels(*source, *written)) return Failure{"pixels", "the rewritten picture differs"};
    if (AttributeCopy::copy(original->descriptor(), output->descriptor()) != 0)
        return Failure{"write", "the file's attributes could not be kept"};
    // Asked once more just before the rename, by the replacement itself: EEXIST is that refusal.
    if (int error = output->place(&*originalIdentity))
        return error == EEXIST ? isOriginal : Failure{"unsupported", std::strerror(error)};
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> property(std::string_view key) {
    if (key.empty() || key.front() != '{') return std::nullopt;
    // The group runs to the first closing brace; a full stop and at least one character follow.
    const std::size_t close = key.find('}');
    if (close == std::string_view::npos || close + 2 >= key.size() || key[close + 1] != '.') return std::nullopt;
    return std::pair{std::string(key.substr(0, close + 1)), std::string(key.substr(close + 2))};
}

WriteMetadataResponse answer(const WriteMetadataRequest& request) {
    WriteMetadataResponse response;
    response.id = request.id;
    if (auto failure = rewrite(request)) {
        response.error = std::move(failure->message);
        response.reason = std::move(failure->reason);
    } else {
        response.written = true;
    }
    return response;
}

CopyAttributesResponse copyAttributesAnswer(const CopyAttributesRequest& request) {
    CopyAttributesResponse response;
    response.id = request.id;
    if (int error = AttributeCopy::copy(request.from, request.to)) response.error = AttributeCopy::description(error);
    else response.copied = true;
    return response;
}

}  // namespace MetadataWrite
