// Every operating-system and processor service the program uses, behind one
// header, so that the rest of the code stays portable and tests can substitute
// the services that fail (files, sectors) at a seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::platform {

// ---- Processor -------------------------------------------------------------

// The instruction tests of processor detection. Each leaves the stack pointer
// and the flags as it found them.
bool stackPushKeepsOldPointer();  // push of the stack pointer stores its old value (80286 and later)
bool shiftCountIsMasked();        // a shift by 32 leaves the value as it was (80186 and later)
bool alignmentFlagToggles();      // flag bit 18 can be changed (80486 and later)

// Vector units for the bulk engine.
bool hasAvx2();
bool hasAvx512();

// 32-bit register operations of the 386 and 486 round forms.
inline std::uint32_t rotateHalves(std::uint32_t word) { return (word << 16) | (word >> 16); }
inline std::uint32_t swapBytes(std::uint32_t word) { return __builtin_bswap32(word); }

// Keeps the compiler from merging a value into the expressions around it: a
// partial result pinned this way stays a node of a shallow tree instead of a
// link in a long serial chain.
template <class T>
inline T pinned(T value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#endif
    return value;
}

// Little-endian word access to byte arrays: byte 0 is the low byte of the word
// on every host, which is what the word-wide gathers rely on.
inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load32(p)) | (static_cast<std::uint64_t>(load32(p + 4)) << 32);
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v));
    store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// ---- Errors ----------------------------------------------------------------

// The DOS error number nearest to an errno value (table in platform_files.cpp).
// `path` lets ENOENT tell a missing file (2) from a missing directory (3);
// `writing` makes EIO a write fault (160) instead of a read fault (161).
int dosErrorCode(int err, const std::string& path = {}, bool writing = false);
// The same for a drive's sectors, which fail as a device: a refused write
// is write protection (150), not access denied.
int deviceErrorCode(int err, bool writing);
std::string errorText(int err);

// ---- Memory ----------------------------------------------------------------

// Clears memory that held key material, in a way the compiler keeps.
void wipe(void* data, std::size_t size);
// Clears the stack below the caller's frame. The frames of the calls that
// took a key text apart are dead once they return, but keep its bytes
// until a deeper call writes over them; so do the register images that a
// signal leaves there.
void wipeDeadStack();

// No core dump (and no debugger of the same user) sees this process's
// memory from here on: it holds key material.
void keepSecretsFromDumps();
// Standard error closed by the caller (2>&-): the null device takes its
// place, so that texts are dropped, and no file the run opens later can
// take the number and receive them.
void fillClosedStandardError();
// The size of a memory page.
std::size_t pageSize();
// Memory for key material and plain text: page-aligned, left out of core
// dumps (even privileged ones), and kept out of swap where the locked-memory
// limit allows (best effort). nullptr when it cannot be had.
void* allocateSecret(std::size_t size);
// Wipes and returns memory of allocateSecret.
void releaseSecret(void* data, std::size_t size);

// Containers of key material and plain text: all their memory comes from
// allocateSecret, so it stays out of core dumps and is wiped when a growth
// or their end gives it back. std::bad_alloc when none can be had.
template <class T>
struct SecretAllocator {
    using value_type = T;
    SecretAllocator() = default;
    template <class U>
    explicit SecretAllocator(const SecretAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* data = allocateSecret(n * sizeof(T));
        if (data == nullptr) throw std::bad_alloc();
        return static_cast<T*>(data);
    }
    void deallocate(T* p, std::size_t n) { releaseSecret(p, n * sizeof(T)); }
    friend bool operator==(const SecretAllocator&, const SecretAllocator&) { return true; }
};

// A key or start-value text. A string would keep a short one inline, in
// its own object on the stack or wherever the string lies, out of reach of
// any allocator; these bytes are only ever in secret memory, however short
// the text. Reserve before reading into it, so that it need not grow.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { append(text); }
    SecretText(std::size_t size, char fill) { bytes_.assign(size, fill); }
    SecretText(const SecretText& other) : SecretText(std::string_view(other)) {}
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(const SecretText& other) {
        if (this != &other) *this = SecretText(other);
        return *this;
    }
    SecretText& operator=(SecretText&&) noexcept = default;
    ~SecretText() = default;  // the allocator wipes

    void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
    void push_back(char c) { bytes_.push_back(c); }
    void append(std::string_view text) {
        bytes_.reserve(bytes_.size() + text.size());
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    // Wiped, and its memory given back.
    void clear() { bytes_ = Bytes(); }
    // Cut to its first `size` characters; what is cut is wiped.
    void resize(std::size_t size) {
        if (size >= bytes_.size()) return;
        wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
    void pop_back() { resize(bytes_.size() - 1); }
    char back() const { return bytes_.back(); }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }
    char* data() { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    const char* begin() const { return bytes_.data(); }
    const char* end() const { return bytes_.data() + bytes_.size(); }
    operator std::string_view() const { return {bytes_.data(), bytes_.size()}; }
    friend bool operator==(const SecretText& a, const SecretText& b) { return a.bytes_ == b.bytes_; }

private:
    using Bytes = std::vector<char, SecretAllocator<char>>;
    Bytes bytes_;
};

// ---- Console ---------------------------------------------------------------

bool isTerminal(int fd);
// The columns of the terminal at `fd`; 0 when it does not tell.
unsigned terminalColumns(int fd);
// Writes all bytes to a descriptor, going on after short writes and
// waiting while a pipe or terminal has no room (also one left
// non-blocking). Returns 0 or the errno of the failure (EINTR when an
// interrupt came meanwhile; a text begun after one is still written).
int writeAll(int fd, const void* data, std::size_t size);
// Whether what `fd` writes to has no one left to read it (a pipe whose
// reader closed it, a terminal hung up): the errno a write would get
// (EPIPE, EIO), or 0. Nothing is written and nothing waits.
int readerGone(int fd);
// Text straight to the controlling terminal; without one, to standard error.
void writeConsole(std::string_view text);

// Reads one line from standard input (or `fd`), byte by byte so that
// nothing past the line is consumed. The line end (LF, with a CR before it)
// is not kept. Returns 0 (also at end of input, with `eof` set) or the errno
// of a failure (EINTR once an interrupt is requested, whenever it came).
int readInputLine(SecretText& line, bool& eof, int fd = 0);
// The controlling terminal opened for reading; not valid when there is none.
class Descriptor;
Descriptor openTerminalInput();

// While one lives, a terminal on standard input (or `fd`) does not echo what
// is typed (for a secret). Typed-ahead input is kept. Echo comes back when it
// goes, while the program is suspended (Ctrl-Z) and on every interrupt.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd = 0);
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    bool quiet() const { return quiet_; }  // false when standard input is no terminal

private:
    bool quiet_ = false;
};

// ---- Interrupts ------------------------------------------------------------

// SIGINT, SIGTERM, SIGHUP and SIGQUIT only note the request: the work in
// hand finishes its unit and the run ends with 255. SIGXFSZ is ignored, so a
// file size limit is a failed write like a full disk, and so is SIGPIPE, so
// a closed pipe is a failed write too.
void installInterruptHandling();
bool interruptRequested();
void clearInterrupt();  // for tests that raise the signals themselves
// How often the process was continued after a stop (Ctrl-Z, then fg): what
// it had written on the terminal may have scrolled away meanwhile.
unsigned continuedCount();
// For tests: called in the thread that is about to wait (for input, for room
// to write, for a wake-up), with the descriptor waited for, just before the
// wait is entered; nullptr for none.
void setBeforeWait(void (*hook)(int fd));

// While one lives, the calling thread does not take the interrupt signals,
// nor do the threads it starts: they go to the thread that watches them.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    unsigned char saved_[128];  // the thread's signal mask before
};

// A wake-up that one thread waits for and any thread gives (an eventfd):
// gifts before the wait are not lost, and several may wake it once. The
// wait also ends when an interrupt is requested, without a race: the
// interrupt signals are let in only inside the wait itself (ppoll).
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void give() const;
    // Returns on a gift (taken) or a requested interrupt.
    void wait() const;
    // Readable from the first gift on while no wait takes it: a cancel for
    // readFull.
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// Breaks `thread` (a pthread id) off a blocking call such as a read that
// hangs, with a signal whose handler does nothing: the call fails with
// EINTR, and a transfer that an interrupt may break off then returns.
void wakeThread(unsigned long thread);

// The processors this process may use: its affinity mask, lowered by a
// cgroup CPU limit where there is one. At least 1.
unsigned usableProcessors();
// The address space this process may still take (its RLIMIT_AS less what
// it holds), or UINT64_MAX without a limit; and the stack a thread started
// with the defaults takes.
std::uint64_t addressSpaceLeft();
std::uint64_t threadStackBytes();
// The CPU limit of the cgroups a process is in, in whole processors (0: no
// limit): the least of its cgroup's and those above it, in cgroup v2 and in
// v1's cpu controller. `root` holds the hierarchies (/sys/fs/cgroup);
// `own` is the text of /proc/self/cgroup.
unsigned cgroupProcessorLimit(const std::string& root, const std::string& own);

// ---- Files -----------------------------------------------------------------

// A descriptor this code owns: closed when it goes; moved, never copied.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (a close that fails has nothing left to tell) and
    // holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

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

// A range of a regular file mapped shared for writing. Its pages are made
// present (MADV_POPULATE_WRITE) before they are written, so that a store
// never faults: a full or failing file system fails prepare() (EFAULT) where
// a store into a plain mapping would raise SIGBUS. Several threads may prepare,
// write and release ranges of one window at once. Unmapped when it goes;
// what was stored is in the file.
class FileWindow {
public:
    FileWindow() = default;
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;
    // Maps `size` bytes of the file from `offset` (a multiple of the page
    // size; the file may end before). 0 or an errno.
    int open(int fd, std::uint64_t offset, std::size_t size);
    // The address of a file offset inside the window.
    std::uint8_t* at(std::uint64_t offset) const { return base_ + (offset - offset_); }
    // Makes the pages of a range present for writing; the file must reach
    // its end. 0 or an errno.
    int prepare(std::uint64_t offset, std::size_t size) const;
    // Gives back the pages wholly inside a written range: they stay in the
    // file, no longer in this process's memory.
    void release(std::uint64_t offset, std::size_t size) const;

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
};
// Whether `fd`, an empty regular file opened for reading and writing, takes
// file windows (a file system with shared writable mappings, a kernel with
// MADV_POPULATE_WRITE). It is left empty.
bool takesFileWindows(int fd);
// Whether `fd` lies on a file system held in memory (tmpfs, ramfs), where
// pages written through a mapping cost no more than written by write(). On
// a block file system (ext4, xfs, btrfs) each page made present through a
// mapping reads its hole and prepares its blocks one by one, and a run of
// many writers into one mapping is slower than one writer's write().
bool inMemoryFileSystem(int fd);
// Starts the writing of a file's dirty pages in [offset, offset + size) to
// storage, without waiting for it (sync_file_range): a run that writes
// ahead of the disk keeps it busy instead of leaving all of it to the flush
// at the end. Durability still comes from that flush alone.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t size);
// Whether starting the writeback in steps as a run goes pays on `fd`'s file
// system. Measured, 1 GiB: on ext4 and xfs a run takes a third less time
// with it; on btrfs a file run takes a quarter more (its writeback is then
// done by the writer itself, on the run's path); memory file systems have
// none to start.
bool writebackStepsPay(int fd);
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

// ---- Durable files ---------------------------------------------------------

// The calls by which durable files, a drive's record and the folders that
// hold them reach storage, as a seam: the system's, or a test's that keeps
// what was written apart from what was made durable and cuts the power.
// They run once per slot, flush or name, never per block. Each returns 0 or
// an errno.
struct StorageOps {
    int (*writeAt)(int fd, const void* data, std::size_t size, std::uint64_t offset);
    int (*flushData)(int fd);  // the data, and what is needed to read it back (fdatasync)
    int (*flush)(int fd);      // all of a file, or the names in a folder (fsync)
    int (*rename)(int fromFolder, const char* from, int toFolder, const char* to);
    int (*link)(int fd, int folder, const char* name);  // the open file `fd` under a name too
};
extern const StorageOps systemStorage;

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

// ---- Private folders -------------------------------------------------------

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
// The names in the folder `path` (none where it cannot be read).
std::vector<std::string> namesInFolder(const std::string& path);
// The users' home folders: those of the password database and those under
// /home, each once.
std::vector<std::string> userHomes();
// Whether `path` names a regular file itself (not through a link); nothing
// of it is read.
bool isPlainFile(const std::string& path);
// Flushes a file's data (and what is needed to read it back) to storage.
int flushData(int fd);
bool runsAsRoot();

// ---- Drive targets ---------------------------------------------------------

// An image file or a block device opened for whole-drive work and ours
// alone: opened first and then checked through the descriptor (so a name
// switched meanwhile changes nothing), a block device with O_EXCL in that
// open (a mounted one is busy), an image with flock. Refused: an image that
// backs a loop device (found by device and inode), a target another process
// holds open (named), and a target that cannot be written. A loop device's
// backing file is locked as well, so that a run on the image and a run on
// its loop device exclude each other whatever their order.
struct DriveTarget {
    Descriptor fd;
    Descriptor backingFd;                  // a loop device's backing file, locked
    bool blockDevice = false;
    std::uint64_t size = 0;                // bytes
    std::uint32_t logicalSectorSize = 0;   // block devices only
    std::uint64_t device = 0;              // image: its file system's device; block device: 0
    std::uint64_t inode = 0;               // image: its inode; block device: its device number
    // A loop device's backing file, by device and inode, whatever its name.
    bool loop = false;
    std::uint64_t backingDevice = 0;
    std::uint64_t backingInode = 0;
    // A loop device's run lock, by its file's device and inode
    // (runLockFolder): held while the target is open, whichever loop
    // device reaches the file.
    Descriptor runLock;
    std::string runLockPath;
};

// Lets the run lock go and removes its file, which the next run makes anew.
void releaseRunLock(DriveTarget& target);

// Where the run locks of loop devices' files are kept, for every user alike.
extern const char* const runLockFolder;

// Returns 0 or an errno; `why` then says what stands in the way.
int openDriveTarget(const std::string& path, DriveTarget& target, std::string& why);

// When the regular file behind `fd` was last modified, in nanoseconds
// since the epoch (0 for a block device, whose node does not tell): a
// write by another program between two looks shows in it.
std::uint64_t modificationStamp(int fd);

// What `path` names now, as DriveTarget's device and inode (a loop device's
// backing file's), opened for reading without waiting in `fd`; 0 or an errno.
int identifyTarget(const std::string& path, std::uint64_t& device, std::uint64_t& inode, Descriptor& fd);

// The sector transfers, as a seam: a drive is opened with these services or
// with a test's, which fail at a chosen sector. Each returns 0 or an errno.
struct SectorServices {
    int (*readAt)(int fd, void* data, std::size_t size, std::uint64_t offset);
    int (*writeAt)(int fd, const void* data, std::size_t size, std::uint64_t offset);
    int (*flush)(int fd);
};
extern const SectorServices systemSectorServices;

}  // namespace kavex::platform
