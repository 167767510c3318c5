#include "Modules/Module.hpp"
#include "Modules/ModuleFile.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace Modules {
namespace {

struct Opened {
    const Header* header = nullptr;
    std::string failure;
};

std::filesystem::path moduleFolder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (program.parent_path() / ".." / "lib" / "quillory-decode").lexically_normal();
}

// The module beside the program; a program copied away from its lib/ folder (a host that bundles
// the program alone) falls back on the folder the build put the modules in.
std::filesystem::path modulePath(const std::filesystem::path& folder, const char* name) {
    auto path = folder / (std::string(name) + ".so");
#ifdef QUILLORY_DECODE_BUILT_MODULES
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        auto built = std::filesystem::path(QUILLORY_DECODE_BUILT_MODULES) / (std::string(name) + ".so");
        if (std::filesystem::exists(built, error)) return built;
    }
#endif
    return path;
}

Opened load(const char* name, std::size_t tableSize) {
    const std::string lead = std::string("the ") + name + " module could not be loaded: ";
    const auto folder = moduleFolder();
    if (folder.empty()) return {nullptr, lead + "the program's own folder is unknown"};
    const auto path = modulePath(folder, name);
    // A file cut short is refused before it is mapped, where it would raise SIGBUS. One that cannot
    // be opened here (missing, unreadable, not a regular file) goes to the loader as before, which
    // says why it cannot open it.
    constexpr std::uint64_t headerBytes = sizeof(ElfW(Ehdr)) + maxProgramHeaders * sizeof(ElfW(Phdr));
    if (auto file = Files::BoundedFile::open(path.string(), headerBytes)) {
        if (auto reason = unmappableReason(file.value())) return {nullptr, lead + path.string() + " " + *reason};
    }
    // RTLD_LOCAL keeps the module's symbols to itself; RTLD_NOW finds a missing symbol here and not
    // in the middle of a request.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return {nullptr, lead + (reason ? reason : path.string())};
    }
    // A refused module stays loaded too: unloading it would unload the libraries it brought, and
    // with them what their start-up handed to others (memory whose owner is gone, handlers).
    const auto* header = static_cast<const Header*>(dlsym(handle, entrySymbol));
    if (!header) return {nullptr, lead + path.string() + " has no " + entrySymbol};
    if (header->version != entriesVersion || header->size != tableSize || !header->name ||
        std::strcmp(header->name, name) != 0) {
        return {nullptr, lead + path.string() + " is from another build"};
    }
    if (header->start) header->start();
    // Never closed: a bounded call that was abandoned may still be running inside it.
    return {header, {}};
}

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Opened, std::less<>>& opened() {
    static std::map<std::string, Opened, std::less<>> modules;
    return modules;
}

}  // namespace

Result<const Header*, std::string> open(const char* name, std::size_t tableSize) {
    std::lock_guard guard(lock());
    auto& modules = opened();
    auto found = modules.find(std::string_view(name));
    if (found == modules.end()) found = modules.emplace(name, load(name, tableSize)).first;
    if (!found->second.header) return fail(found->second.failure);
    return found->second.header;
}

}  // namespace Modules
