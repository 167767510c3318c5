// The platform layer's metadata reading and editing as the program sees them: the metadata module
// is opened by the first picture whose metadata is read. A module that cannot be opened reads no
// metadata, as exiv2 reads none from a file it cannot parse, and fails an edit as unreadable.
#include "Modules/Entries.hpp"
#include "Platform/Metadata/MetadataLibrary.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

namespace {

using Entries = Modules::MetadataEntries;

Result<const Entries*, std::string> entries() { return Modules::table<Entries>(); }

}  // namespace

// Nothing of exiv2 is loaded before its module, which silences it as it opens.
void PlatformMetadata::silenceLibrary() {}

namespace ExifProperties {

Found fromBytes(std::span<const std::uint8_t> bytes) {
    auto table = entries();
    if (!table) return {};
    return table.value()->fromBytes(bytes);
}

Found fromExifBlock(std::span<const std::uint8_t> block) {
    auto table = entries();
    if (!table) return {};
    return table.value()->fromExifBlock(block);
}

}  // namespace ExifProperties

namespace PanoramaXMP {

std::map<std::string, std::string> read(std::span<const std::uint8_t> packet) {
    auto table = entries();
    if (!table) return {};
    return table.value()->readPanorama(packet);
}

std::optional<std::string> packet(const std::vector<std::pair<std::string, std::string>>& tags) {
    auto table = entries();
    if (!table) return std::nullopt;
    return table.value()->panoramaPacket(tags);
}

}  // namespace PanoramaXMP

namespace MetadataEditor {

bool isWritable(std::span<const std::uint8_t> bytes) {
    auto table = entries();
    // Without the module the type cannot be told; Editor::open then fails with the reason.
    if (!table) return !bytes.empty();
    return table.value()->isWritable(bytes);
}

std::string shownAs(std::string_view group, std::string_view name, const std::string& text) {
    auto table = entries();
    // Without the module no file is written, and nothing is read back.
    if (!table) return text;
    return table.value()->shownAs(group, name, text);
}

struct Editor::State {
    const Entries* entries = nullptr;
    void* editor = nullptr;
    ~State() { entries->closeEditor(editor); }
};

Editor::Editor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Editor::Editor(Editor&&) noexcept = default;
Editor& Editor::operator=(Editor&&) noexcept = default;
Editor::~Editor() = default;

Result<Editor, Error> Editor::open(std::vector<std::uint8_t> bytes) {
    auto table = entries();
    if (!table) return fail(Error{ErrorKind::unreadable, table.error()});
    auto editor = table.value()->openEditor(std::move(bytes));
    if (!editor) return fail(editor.error());
    auto state = std::make_unique<State>();
    state->entries = table.value();
    state->editor = editor.value();
    return Editor(std::move(state));
}

bool Editor::setProperty(std::string_view group, std::string_view name, const Value& value) {
    return state_->entries->setProperty(state_->editor, group, name, value);
}

void Editor::removeProperty(std::string_view group, std::string_view name) {
    state_->entries->removeProperty(state_->editor, group, name);
}

bool Editor::setPath(std::string_view path, const std::string& text) {
    return state_->entries->setPath(state_->editor, path, text);
}

void Editor::removePath(std::string_view path) { state_->entries->removePath(state_->editor, path); }

Result<std::vector<std::uint8_t>, Error> Editor::write() { return state_->entries->write(state_->editor); }

std::optional<PropertyValue> Editor::property(std::string_view group, std::string_view name) const {
    return state_->entries->property(state_->editor, group, name);
}

std::optional<PlainValue> Editor::matchingTag(std::string_view group, std::string_view name) const {
    return state_->entries->matchingTag(state_->editor, group, name);
}

std::optional<std::string> Editor::textAtPath(std::string_view path) const {
    return state_->entries->textAtPath(state_->editor, path);
}

bool Editor::hasPath(std::string_view path) const { return state_->entries->hasPath(state_->editor, path); }

}  // namespace MetadataEditor
