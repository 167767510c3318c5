// The metadata module: the platform layer's EXIF and IPTC reading and metadata editing, over exiv2.
#include "Modules/Entries.hpp"
#include "Platform/Metadata/MetadataLibrary.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

namespace {

using MetadataEditor::Editor;

// Turns a handle back into the Editor that openEditor allocated in this module; the const overload
// serves the read-only entries.
Editor& editorOf(void* editor) { return *static_cast<Editor*>(editor); }
const Editor& editorOf(const void* editor) { return *static_cast<const Editor*>(editor); }

// Takes the bytes by value and moves them into Editor::open, so the buffer is handed over without
// a copy at this step.
Result<void*, MetadataEditor::Error> openEditor(std::vector<std::uint8_t> bytes) {
    auto editor = Editor::open(std::move(bytes));
    if (!editor) return fail(editor.error());
    // Only a successfully opened editor is moved onto the heap; closeEditor deletes it.
    return static_cast<void*>(new Editor(std::move(editor).value()));
}

}  // namespace

// Fields bind by position, so this order must follow MetadataEntries exactly;
// PlatformMetadata::silenceLibrary becomes the start function run once on open. The readers,
// writability check and display call bind library functions directly, and only editor calls go
// through handles.
QUILLORY_MODULE_ENTRIES(MetadataEntries) = {
    {Modules::entriesVersion, sizeof(Modules::MetadataEntries), Modules::MetadataEntries::name,
     PlatformMetadata::silenceLibrary},
    ExifProperties::fromBytes,
    ExifProperties::fromExifBlock,
    PanoramaXMP::read,
    PanoramaXMP::packet,
    MetadataEditor::isWritable,
    openEditor,
    [](void* editor) { delete static_cast<Editor*>(editor); },
    [](void* editor, std::string_view group, std::string_view name, const MetadataEditor::Value& value) {
        // The editor's own bool comes back unchanged.
        return editorOf(editor).setProperty(group, name, value);
    },
    [](void* editor, std::string_view group, std::string_view name) { editorOf(editor).removeProperty(group, name); },
    [](void* editor, std::string_view path, const std::string& text) { return editorOf(editor).setPath(path, text); },
    [](void* editor, std::string_view path) { editorOf(editor).removePath(path); },
    [](void* editor) { return editorOf(editor).write(); },
    [](const void* editor, std::string_view group, std::string_view name) {
        // The readers take a const handle and go through the const overload of editorOf.
        return editorOf(editor).property(group, name);
    },
    [](const void* editor, std::string_view group, std::string_view name) {
        // Returns the editor's answer unchanged, empty when it gives none.
        return editorOf(editor).matchingTag(group, name);
    },
    [](const void* editor, std::string_view path) { return editorOf(editor).textAtPath(path); },
    [](const void* editor, std::string_view path) { return editorOf(editor).hasPath(path); },
    MetadataEditor::shownAs,
};
