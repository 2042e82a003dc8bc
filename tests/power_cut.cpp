/*
 * Keeps a copy in memory of the contents and names that have been made durable, and rebuilds a
 * folder tree from it when the power is cut. arm fills the copy from disk; from then on writes,
 * flushes, renames and links pass through functions that count each call before carrying it out.
 * Writes mark pages, and only flushes update the copy. The cut, at the chosen count or on demand,
 * rewrites the tree and ends the process. One mutex guards the shared state, and before arm the
 * calls go on to the system uncounted.
 */
#include "power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/drive_target.h"
#include "platform/storage.h"
#include "platform/terminal.h"

namespace kavex::testing::powerCut {

namespace {

constexpr std::uint64_t pageBytes = 4096;
constexpr std::uint64_t piece = 512;

using Inode = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

struct Entry {
    Inode inode;
    bool folder = false;
};
using Listing = std::map<std::string, Entry>;

// Kept by inode and not by path, so a rename or a second name leads to the same image.
struct FileImage {
    std::string durable;
    std::set<std::uint64_t> dirty;  // pages written through the seam since the last flush
    bool tracked = false;           // written through the seam: `dirty` is all that changed
    int reader = -1;                // what it holds now, even once unnamed
};

struct State {
    bool armed = false;
    std::string root;
    Inode rootInode;
    Landed landed = Landed::nothing;
    std::uint64_t cutAt = 0;
    std::uint64_t operations = 0;
    std::map<Inode, FileImage> files;
    std::map<Inode, Listing> folders;  // the names each folder made durable
};

// Helpers that touch `state` expect the caller to hold this lock; it is not recursive, so they
// must not take it again.
std::mutex lock;
State state;

Inode inodeOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// pread leaves the descriptor's own offset alone. A read error ends the content as the end of the
// file would.
std::string readAll(int fd) {
    std::string content;
    char buffer[1 << 16];
    for (std::uint64_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return content;
}

// The folders and regular files in the open folder `fd`.
Listing listFolder(int fd) {
    Listing listing;
    // closedir closes the descriptor it was given, so the caller's `fd` is opened afresh; the new
    // one also starts reading at the first entry.
    DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return listing;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name == "." || name == ".." || ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) listing[name] = {inodeOf(st), S_ISDIR(st.st_mode)};
    }
    ::closedir(dir);
    return listing;
}

// The tree below the open folder `fd`, all of it durable.
void takeTree(int fd, const Inode& inode) {
    Listing listing = listFolder(fd);
    for (const auto& [name, entry] : listing) {
        const int child = ::openat(fd, name.c_str(), (entry.folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
        if (child < 0) continue;
        if (entry.folder)
            takeTree(child, entry.inode);
        else
            state.files[entry.inode].durable = readAll(child);
        ::close(child);
    }
    state.folders[inode] = std::move(listing);
}

FileImage& imageOf(int fd, Inode& inode) {
    struct stat st {};
    (void)::fstat(fd, &st);
    inode = inodeOf(st);
    FileImage& image = state.files[inode];
    // Opening through /proc reaches the same inode even if `fd` is write-only or the file has
    // since lost its name. The descriptor stays open, so survivor can still read the file then.
    if (image.reader < 0) image.reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    return image;
}

// count already holds the lock, so it comes here directly and not through cut, which would lock
// again.
[[noreturn]] void cutLocked(int code = 99);

// One more operation; the power goes before the one asked for.
void count() {
    if (!state.armed) return;
    // The count is raised first, so it starts at 1 and a `cutAt` of 0 doesn't match. With 3, two
    // operations are carried out and the third is not.
    if (++state.operations == state.cutAt) cutLocked();
}

bool lands(std::uint64_t pieceInPage) {
    switch (state.landed) {
        case Landed::nothing: return false;
        case Landed::oddPieces: return pieceInPage % 2 == 1;
        case Landed::evenPieces: return pieceInPage % 2 == 0;
    }
    return false;
}

// What a power cut leaves of a file.
std::string survivor(const Inode& inode) {
    const auto found = state.files.find(inode);
    // A name can be durable while its file was never written or flushed through the seam: such a
    // new file comes back empty.
    if (found == state.files.end()) return {};
    const FileImage& image = found->second;
    if (state.landed == Landed::nothing || image.reader < 0) return image.durable;
    const std::string now = readAll(image.reader);
    // The result has the file's present size, zero where neither old nor new data reaches. With
    // 4096 durable bytes, 6000 now and oddPieces, the second page gets new bytes at 4608 to 5119
    // and 5632 to 5999, and zeros between.
    std::string left(now.size(), '\0');
    left.replace(0, std::min(image.durable.size(), left.size()), image.durable, 0,
                 std::min(image.durable.size(), left.size()));
    for (std::uint64_t page = 0; page * pageBytes < now.size(); ++page) {
        // Without tracking, nobody knows which pages changed, so each one counts as unflushed.
        if (image.tracked && image.dirty.count(page) == 0) continue;
        for (std::uint64_t k = 0; k < pageBytes / piece; ++k) {
            const std::uint64_t at = page * pageBytes + k * piece;
            if (at < now.size() && lands(k)) left.replace(at, std::min(piece, now.size() - at), now, at, piece);
        }
    }
    return left;
}

// Puts the folder at `path` back to the names it made durable; what its
// files are to hold goes into `contents`, all of it known before any is
// written (one inode may stand under several names).
void restoreFolder(const std::string& path, const Inode& inode,
                   std::vector<std::pair<std::string, std::string>>& contents) {
    namespace fs = std::filesystem;
    // The reference survives the recursion, as std::map does not move its elements. A folder never
    // flushed gets an empty listing here and comes back empty.
    const Listing& listing = state.folders[inode];
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        const std::string name = entry.path().filename();
        const auto kept = listing.find(name);
        if (kept == listing.end() || kept->second.folder != entry.is_directory()) fs::remove_all(entry.path(), ec);
    }
    for (const auto& [name, entry] : listing) {
        const std::string at = path + "/" + name;
        if (entry.folder) {
            (void)::mkdir(at.c_str(), 0700);
            restoreFolder(at, entry.inode, contents);
            continue;
        }
        contents.emplace_back(at, survivor(entry.inode));
    }
}

// Needs the lock held and never gives it back, so no other thread can start a counted operation
// while the tree is rebuilt.
[[noreturn]] void cutLocked(int code) {
    std::vector<std::pair<std::string, std::string>> contents;
    restoreFolder(state.root, state.rootInode, contents);
    for (const auto& [path, content] : contents) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        (void)platform::writeAll(fd, content.data(), content.size());
        ::close(fd);
    }
    ::_exit(code);
}

int writeThrough(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        count();
        if (state.armed && size > 0) {
            Inode inode;
            FileImage& image = imageOf(fd, inode);
            image.tracked = true;
            // Offset 4000 with size 200 marks pages 0 and 1. The check for a size above 0 keeps
            // `offset + size - 1` from wrapping at offset 0.
            for (std::uint64_t page = offset / pageBytes; page <= (offset + size - 1) / pageBytes; ++page)
                image.dirty.insert(page);
        }
    }
    return platform::systemSectorServices.writeAt(fd, data, size, offset);
}

// A flush makes durable what the file or folder holds now; the system's
// own flush is left out, as nothing here outlives the test.
int flushThrough(int fd) {
    const std::lock_guard<std::mutex> hold(lock);
    if (!state.armed) return platform::systemStorage.flush(fd);
    // Counted before anything is recorded, so a cut at this flush leaves its data unflushed.
    count();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // Records names and inodes only; the files and subfolders named need flushes of their own.
        state.folders[inodeOf(st)] = listFolder(fd);
        return 0;
    }
    Inode inode;
    FileImage& image = imageOf(fd, inode);
    if (!image.tracked) {
        image.durable = readAll(image.reader);
    } else {
        // Only the pages written since the last flush: a drive is large.
        image.durable.resize(static_cast<std::size_t>(st.st_size));
        for (const std::uint64_t page : image.dirty) {
            const std::uint64_t at = page * pageBytes;
            // The file may have shrunk since the page was written.
            if (at >= image.durable.size()) continue;
            const std::size_t n = std::min<std::size_t>(pageBytes, image.durable.size() - at);
            if (::pread(image.reader, image.durable.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                return EIO;
        }
    }
    // Reached only when every page was read; after a failed read the pages stay marked for the
    // next flush.
    image.dirty.clear();
    return 0;
}

// The recorded listings stay as they are until a folder is flushed. After a move between folders,
// flushing only the target leaves the file under both names after a cut, and flushing only the
// source leaves it under neither.
int renameThrough(int fromFolder, const char* from, int toFolder, const char* to) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        count();
    }
    return platform::systemStorage.rename(fromFolder, from, toFolder, to);
}

int linkThrough(int fd, int folder, const char* name) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        count();
    }
    return platform::systemStorage.link(fd, folder, name);
}

}  // namespace

// flushThrough stands twice because it tells files from folders itself, by fstat.
const platform::StorageOps storage = {writeThrough, flushThrough, flushThrough, renameThrough, linkThrough};
// Reads go straight to the system: they see unflushed data and are not counted.
const platform::SectorServices sectors = {platform::systemSectorServices.readAt, writeThrough, flushThrough};

// Arming again drops all earlier records and starts the count from 0.
void arm(const std::string& root, Landed landed, std::uint64_t cutAt) {
    const std::lock_guard<std::mutex> hold(lock);
    state = State{};
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    (void)::fstat(fd, &st);
    state.root = root;
    state.rootInode = inodeOf(st);
    state.landed = landed;
    state.cutAt = cutAt;
    takeTree(fd, state.rootInode);
    ::close(fd);
    state.armed = true;
}

bool armed() {
    const std::lock_guard<std::mutex> hold(lock);
    return state.armed;
}

std::uint64_t operations() {
    const std::lock_guard<std::mutex> hold(lock);
    return state.operations;
}

// Needs an earlier arm, which supplies the root and the listings. The lock is taken without a
// guard, as cutLocked does not return.
void cut(int code) {
    lock.lock();
    cutLocked(code);
}

}  // namespace kavex::testing::powerCut
