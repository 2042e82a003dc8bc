// Folders and files only their user may steer, and the locks kept in them.
#pragma once

#include <string>

#include "platform/descriptor.h"
#include "platform/storage.h"

namespace kavex::platform {

// Opens the folder `path` (made, level by level and private to the user,
// with `create`) for files only its user may steer: on the way, a symbolic
// link is followed only when it is the user's or root's, and the folder
// itself is no link (O_NOFOLLOW | O_DIRECTORY), belongs to the user or root
// and may be written by no one else. A level made is flushed into its
// parent through `storage`. 0 or an errno; `why` says what is wrong.
int openPrivateFolder(const std::string& path, bool create, Descriptor& folder, std::string& why,
                      const StorageOps& storage = systemStorage);

// An exclusive lock on the file `name` in `folder` (made when missing),
// held while `lock` lives; EBUSY while another process holds it. A holder
// that is done removes the file while it still holds it (unlockInFolder); a
// lock had on a file removed meanwhile is given up and taken anew, so two
// holders never meet.
int lockInFolder(int folder, const std::string& name, Descriptor& lock);
void unlockInFolder(int folder, const std::string& name, Descriptor& lock);

// Opens the existing file `name` in `folder` for reading or writing: never
// through a symbolic link, never waiting on a FIFO, a regular file only, the
// user's (or root's) and writable by no one else, where a planted file could
// steer a run. 0 or an errno; `why` says what is wrong with a file that is
// there.
int openPrivateFile(int folder, const std::string& name, bool writing, Descriptor& fd, std::string& why);
// Removes `name` from `folder` (gone already is no failure) and flushes the
// folder so that the removal reaches storage.
int removeFromFolder(int folder, const std::string& name, const StorageOps& storage = systemStorage);

}  // namespace kavex::platform
