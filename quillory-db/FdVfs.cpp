// The file-descriptor file system. This build carries only the operation counter; opening from
// descriptors arrives with the file system itself.
#include "FdVfs.hpp"

namespace FdVfs {

thread_local uint64_t operation = 0;

const char* validate(int, int, bool) {
    return "Cannot open database from file descriptors: this build has no descriptor file system";
}

int open(int, int, int, sqlite3** connection, const char** message) {
    *connection = nullptr;
    *message = nullptr;
    return SQLITE_CANTOPEN;
}

const char* takeRecordedMessage(sqlite3_file*, int) { return nullptr; }

}  // namespace FdVfs
