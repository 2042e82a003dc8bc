// Files and folders: their status, whole reads and writes, temporaries,
// modes and sizes, and the standard descriptors' files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavex::platform {

class SecretText;

struct FileStatus {
    bool regular = false;
    bool directory = false;
    bool blockDevice = false;
    bool characterDevice = false;
    bool fifoOrSocket = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t deviceNumber = 0;  // of a device node
    unsigned mode = 0;               // the permission bits
};

// Each returns 0 or the errno of the failure.
int openForReading(const std::string& name, int& fd);  // never blocks on a FIFO
int statusOf(int fd, FileStatus& status);
int statusOfName(const std::string& name, FileStatus& status);  // follows links
bool isDanglingLink(const std::string& name);  // a symbolic link whose target is not there
// Reads until `size` bytes or the end of the file; `got` tells how many.
// A source that makes the read wait (a pipe, a FIFO, a terminal, also one
// left non-blocking) is waited on so that an interrupt, whenever it comes,
// ends the read with EINTR; so does one broken off by wakeThread (a hung
// network file). `cancel` (an event descriptor, or -1) is waited on with it,
// and the read ends with ECANCELED once it is given.
int readFull(int fd, void* data, std::size_t size, std::size_t& got, int cancel = -1);
// The same at `offset` of a regular file, leaving its position alone.
int readFullAt(int fd, void* data, std::size_t size, std::uint64_t offset, std::size_t& got);
// Writes all bytes at the current position, going on after short writes and
// waiting while a pipe, terminal or socket has no room (also one left
// non-blocking); EINTR once an interrupt is requested, whenever it came.
int writeFull(int fd, const void* data, std::size_t size);
int writeAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
// Reads exactly `size` bytes at `offset`; a file that ends before is EIO.
int readAt(int fd, void* data, std::size_t size, std::uint64_t offset);
int currentPosition(int fd, std::uint64_t& position);
// Where unnamed temporaries go: $TMPDIR where it is an absolute name, else /tmp.
std::string temporaryFolder();
// An unnamed file in `folder` that only this process can reach, gone when it
// is closed.
int openUnnamedTemporary(const std::string& folder, int& fd);
// What readFirstLine says besides an errno (which are all positive).
inline constexpr int lineTooLong = -1;       // the first line runs past the limit
inline constexpr int lineFromExcluded = -2;  // the name opens the excluded descriptor's file
// The first line of a file, read to its line end (LF, CR LF, or the end of
// the file; a pipe or FIFO never past it, so its writer may go on, anything
// else in blocks); `found` is false when the file holds nothing at all. A
// line of more than `limit` bytes is lineTooLong, found once the limit is
// passed (an endless line ends there). A name that opens the same file,
// pipe or terminal as the descriptor `excluded` is lineFromExcluded, before
// anything is read. 0 or an errno (EINTR once an interrupt is requested,
// also while a pipe is waited for).
int readFirstLine(const std::string& name, SecretText& line, bool& found, std::size_t limit = 1024,
                  int excluded = -1);
int truncateAt(int fd, std::uint64_t length);  // also moves the position there
int setFileMode(int fd, unsigned mode);
int resizeFile(int fd, std::uint64_t length);  // the position stays
int closeFile(int fd);
// A second descriptor for what `fd` refers to (above the standard three),
// or -1.
int duplicateDescriptor(int fd);
// Makes descriptor `to` refer to what `from` does (dup2); 0 or an errno.
int redirectDescriptor(int from, int to);
// Whether a file of that name is there (links followed).
bool fileExists(const std::string& name);
// Whether this process may write the file `name` (access W_OK); 0 or an errno.
int mayWrite(const std::string& name);
// The controlling terminal's device (/dev/tty) names whatever terminal the
// process has.
bool isControllingTerminalDevice(const FileStatus& status);
bool isNullDevice(const FileStatus& status);
// The names in the folder `path` (none where it cannot be read).
std::vector<std::string> namesInFolder(const std::string& path);
// The users' home folders: those of the password database and those under
// /home, each once.
std::vector<std::string> userHomes();
// Whether `path` names a regular file itself (not through a link); nothing
// of it is read.
bool isPlainFile(const std::string& path);

}  // namespace kavex::platform
