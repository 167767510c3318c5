#include "DurableWrite.hpp"

#include "Platform/Files/Descriptor.hpp"

#include <cstring>
#include <fcntl.h>
#include <string>

namespace DurableWrite {

int flush(int descriptor) {
    int result;
    do {
        result = ::fsync(descriptor);
    } while (result != 0 && errno == EINTR);
    if (result == 0 || errno == EINVAL) return 0;
    return errno;
}

int flushFolder(int folderDescriptor) { return flush(folderDescriptor); }

int flushFolderOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    std::string folder = slash ? std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path)) : ".";
    Files::Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0) return errno;
    return flushFolder(descriptor.get());
}

}  // namespace DurableWrite
