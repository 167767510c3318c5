// The checks a descriptor handed in by the host must pass before the file system serves a database
// and its journal from it: open, a regular file, open for what the connection will do, not in append
// mode, not deleted, the two not one file, and the database not in WAL mode.
#include "FdVfs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FdVfs {

namespace {

// Checks one descriptor; null when usable, else the message of its first failed check.
struct DescriptorMessages {
    const char* notOpen;
    const char* notRegular;
    const char* notForReading;
    const char* notForWriting;
    const char* append;
    const char* deleted;
};

const DescriptorMessages databaseMessages = {
    "Cannot open database because the database file descriptor is not open",
    "Cannot open database because the database file descriptor does not refer to a regular file",
    "Cannot open database because the database file descriptor was not opened for reading",
    "Cannot open database because the database file descriptor was not opened for writing (use the \"readonly\" "
    "option)",
    "Cannot open database because the database file descriptor was opened in append mode",
    "Cannot open database because the database file has been deleted",
};

const DescriptorMessages journalMessages = {
    "Cannot open database because the journal file descriptor is not open",
    "Cannot open database because the journal file descriptor does not refer to a regular file",
    "Cannot open database because the journal file descriptor was not opened for reading",
    "Cannot open database because the journal file descriptor was not opened for writing (use the \"readonly\" "
    "option)",
    "Cannot open database because the journal file descriptor was opened in append mode",
    "Cannot open database because the journal file has been deleted",
};

const char* checkDescriptor(int fd, bool readonly, const DescriptorMessages& messages, struct stat& status) {
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0) {
        return messages.notOpen;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return messages.notRegular;
    }
    if ((mode & O_ACCMODE) == O_WRONLY) {
        return messages.notForReading;
    }
    if (!readonly && (mode & O_ACCMODE) == O_RDONLY) {
        return messages.notForWriting;
    }
    if (mode & O_APPEND) {
        return messages.append;
    }
    return nullptr;
}

}  // namespace

const char* validate(int fd, int journalFd, bool readonly) {
    struct stat databaseStatus {};
    struct stat journalStatus {};
    if (const char* message = checkDescriptor(fd, readonly, databaseMessages, databaseStatus)) {
        return message;
    }
    if (databaseStatus.st_nlink == 0) {
        return databaseMessages.deleted;
    }
    if (const char* message = checkDescriptor(journalFd, readonly, journalMessages, journalStatus)) {
        return message;
    }
    if (journalStatus.st_nlink == 0) {
        return journalMessages.deleted;
    }
    if (databaseStatus.st_dev == journalStatus.st_dev && databaseStatus.st_ino == journalStatus.st_ino) {
        return "Cannot open database because the database and journal file descriptors refer to the same file";
    }
    // Bytes 18 and 19 of the header, the file format's write and read versions, are 2 in WAL mode.
    unsigned char versions[2] = {};
    ssize_t got = 0;
    do {
        got = pread(fd, versions, 2, 18);
    } while (got < 0 && errno == EINTR);
    if (got == 2 && versions[0] == 2 && versions[1] == 2) {
        return "Cannot open database from a file descriptor because it is in WAL mode";
    }
    return nullptr;
}

}  // namespace FdVfs
