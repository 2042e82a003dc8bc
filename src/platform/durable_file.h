// Files that appear under their names only when complete and durable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/descriptor.h"
#include "platform/storage.h"

namespace kavex::platform {

// What marks this host and PID namespace in a temporary's name, so that the
// process number in it is never taken for one of another namespace's (a
// container's, or another host's on a network folder); 0 where it cannot be
// told.
std::uint64_t namespaceMark();
// The name process `pid` of the namespace marked `mark` gives a temporary
// beside a destination, with `random` in it. Only names of exactly this
// form, whose process is gone, are ever taken for leftovers.
std::string temporaryNameOf(long pid, std::uint64_t mark, std::uint64_t random);

// A new file written in full beside its final name and only then put in its
// place, so that a crash leaves the old file or the new one, never a part.
// Made unnamed (O_TMPFILE) where the file system can, else under a
// temporary name of this process's (what runs no longer alive left in the
// folder under such names goes first, either way); private (0600) until
// placed, readable and writable (a shared mapping needs both). Destroyed
// unplaced, nothing of it stays.
class DurableFile {
public:
    // Seams for tests: the way of a file system without unnamed files, and
    // the calls that reach storage (nullptr: the system's).
    struct Seams {
        bool unnamed = true;
        const StorageOps* storage = nullptr;
        int (*close)(int fd) = nullptr;  // the close met before the name is given
        void (*named)() = nullptr;       // the file has its temporary name, not yet its own
    };
    DurableFile() = default;
    ~DurableFile() { abandon(); }
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // `folder` stays the caller's and open until place(). 0 or an errno.
    int create(int folder, const Seams& seams);
    // Flushes the file, gives it `name` in its folder (linked where no file
    // has that name and `replacing` is false, else renamed over the file
    // there, which stays whole until the new one stands), and flushes the
    // folder (a folder this process may not read, or whose file system
    // cannot sync one, has nothing more to give). The file stays open.
    // `onlyNew`: a name that something took meanwhile is EEXIST, never
    // replaced (where the file system has links to tell it by).
    int place(const std::string& name, bool replacing, bool onlyNew = false);
    int fd() const { return fd_.get(); }
    bool unnamed() const { return unnamed_; }
    // The open file, for writing on in place once placed.
    Descriptor release() { return std::move(fd_); }
    void abandon();

private:
    int linkAside();
    const StorageOps& storage() const { return seams_.storage != nullptr ? *seams_.storage : systemStorage; }
    int closeCopy() const;
    Descriptor fd_;
    int folder_ = -1;
    bool unnamed_ = false;
    std::string temporary_;  // the named temporary, until placed
    Seams seams_;
};

// A destination that appears under its name only when complete. A regular
// file (or a new name) is written as an unnamed temporary file in the
// destination's directory (a named one where the file system cannot), and
// commit() flushes it to storage and only then gives it the name, over an
// old file of that name, whose permission bits it keeps. A device is
// written directly. Without commit() nothing is left behind and an old file
// stays as it was.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { abandon(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Seams for tests: those of the file itself, and the mode change.
    struct Seams {
        bool unnamed = true;
        const StorageOps* storage = nullptr;
        int (*setMode)(int fd, unsigned mode) = nullptr;  // fchmod
        int (*close)(int fd) = nullptr;
        void (*named)() = nullptr;
    };
    // 0 or an errno: ESPIPE for a FIFO or socket, which is never waited on;
    // EPERM for an immutable or append-only file.
    int open(const std::string& name, const Seams& seams);
    int open(const std::string& name) { return open(name, Seams{}); }
    // Flushes, gives the file the mode (and, where the process may, the
    // owner and group) of the file it replaces, and names it. What the name
    // holds is looked at, never through a link: the file seen at open(), or
    // nothing, is taken; a file put there meanwhile is taken only in a folder
    // no other user may write, and anything else (a link, another user's
    // file in a shared folder) is EEXIST, with nothing written through it.
    int commit();
    // The group's and others' bits the committed file may have at most (a
    // file restored from a container is no more open than the container).
    void limitGroupAndOthers(unsigned mode) { groupAndOthers_ = mode & 077; }
    int fd() const { return direct_ ? directFd_.get() : file_.fd(); }
    bool direct() const { return direct_; }
    // Whether no other user can reach the file until the commit: an unnamed
    // one, or a named one that only this user may write (a file system
    // without modes gives everyone write access).
    bool unreachable() const;

private:
    void abandon();
    int openDevice(const std::string& path);
    Descriptor directFd_;        // a device, written directly
    DurableFile file_;
    Descriptor directory_;       // where the file goes
    bool direct_ = false;
    Seams seams_;
    std::string base_;           // its name there
    bool replacing_ = false;
    unsigned groupAndOthers_ = 077;
    Descriptor seen_;            // the file the name held at open(), held so that its inode is not another's
};

}  // namespace kavex::platform
