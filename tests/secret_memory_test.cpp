// Key texts and restored plain text in the running tool's memory: while
// they are needed, only in its secret memory (kept out of core dumps); a key
// text once it is a block, nowhere. The tool is stopped where it waits (a
// FIFO as its source, key file or output, or its key prompt) and all of its
// private writable memory, every thread's stack included, is searched
// through /proc/PID/mem.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/secret_memory.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

// Five characters each: short texts are the ones a string would hold
// inline, outside any allocator. Built at run time, so that no constant of
// the test's own makes a match.
std::string keyText() { return std::string("Qz7") + "kW"; }
std::string startText() { return std::string("Rf4") + "pT"; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A copy of a text in the tool's memory: where, and whether that memory is
// kept out of core dumps (the secret memory).
struct Copy {
    std::string text;
    std::string mapping;
    bool secret = false;
};

std::string describe(const std::vector<Copy>& copies) {
    std::string all;
    for (const Copy& c : copies)
        all += "'" + c.text + "' in " + c.mapping + (c.secret ? " (secret memory)\n" : "\n");
    return all;
}

std::vector<Copy> outsideSecretMemory(const std::vector<Copy>& copies) {
    std::vector<Copy> outside;
    for (const Copy& c : copies)
        if (!c.secret) outside.push_back(c);
    return outside;
}

std::string hexOf(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// The copies of `texts` in the private writable memory of the stopped
// process `pid`, its stacks included. Shared mappings are files (a
// destination written through windows), not the process's own memory.
std::vector<Copy> copiesIn(pid_t pid, const std::vector<std::string>& texts) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<Copy> copies;
    const Descriptor mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (mem.get() < 0) {
        ADD_FAILURE() << "cannot read the tool's memory: " << std::strerror(errno);
        return copies;
    }
    struct Mapping {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::string perms;
        std::string name;
        bool secret = false;
    };
    std::vector<Mapping> mappings;
    std::ifstream smaps(proc + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if (!mappings.empty()) mappings.back().secret = (line + " ").find(" dd ") != std::string::npos;
            continue;
        }
        // A mapping's first line starts with its range; its fields have a name and a colon.
        const std::size_t dash = line.find('-');
        if (dash == std::string::npos || line.find(' ') < dash) continue;
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        Mapping m;
        fields >> range >> m.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.name);
        m.from = std::stoull(range.substr(0, dash), nullptr, 16);
        m.to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (m.name.empty()) m.name = "anonymous memory";
        m.name += " (" + range + ")";
        mappings.push_back(m);
    }
    std::size_t searched = 0;
    for (const Mapping& m : mappings) {
        if (m.perms.size() < 4 || m.perms[1] != 'w' || m.perms[3] != 'p') continue;
        std::vector<char> bytes(m.to - m.from);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(mem.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(m.from + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        searched += got;
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(got);
        for (const std::string& text : texts)
            for (auto at = bytes.begin(); (at = std::search(at, end, text.begin(), text.end())) != end; ++at)
                copies.push_back({text, m.name + " at " + hexOf(m.from + static_cast<std::uint64_t>(at - bytes.begin())),
                                  m.secret});
    }
    // The stack and the heap at least: a search of nothing finds nothing.
    EXPECT_GT(searched, std::size_t{1} << 16) << "the tool's memory was not read";
    return copies;
}

// Stops the tool where it is, searches it, and lets it go on.
std::vector<Copy> copiesInStopped(pid_t pid, const std::vector<std::string>& texts = {keyText(), startText()}) {
    EXPECT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    std::vector<Copy> copies = copiesIn(pid, texts);
    // Where the stack pointer was: whether a copy is in a live frame or a dead one.
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string where;
    std::getline(call, where);
    for (Copy& c : copies) c.mapping += " (stopped in: " + where + ")";
    ::kill(pid, SIGCONT);
    return copies;
}

// Reads `fd` until `needle` has come; false at its end without it.
bool readUntil(int fd, const std::string& needle, std::string& seen) {
    char buffer[512];
    while (seen.find(needle) == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

#if defined(__SANITIZE_ADDRESS__)
// Its runtime also copies the command line onto the stack before main.
#define SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "AddressSanitizer's memory is too large to read in a test's time"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

// The source: a FIFO the test holds open for writing, so that the run waits
// in its first read until the test lets it end.
struct WaitingSource {
    explicit WaitingSource(const ScratchDir& dir) : path(dir / "source") {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Read and write: the open does not wait for a reader, and the
        // tool's reads wait for data, not see an end.
        writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(writer, 0);
    }
    ~WaitingSource() { end(); }
    WaitingSource(const WaitingSource&) = delete;
    WaitingSource& operator=(const WaitingSource&) = delete;
    // The last of the data, then the end of the source. The tool has
    // opened it by then (it has read from it, or shown its progress line).
    void end(const std::string& data = "plain") {
        if (writer < 0) return;
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(writer, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // The end through a writer opened after the tool's open (which does
        // not wait: this one reads too): poll() shows a FIFO's reader the
        // end only of a writer that came since it opened.
        const int last = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(last, 0);
        ::close(writer);
        writer = -1;
        ::close(last);
    }
    std::string path;
    int writer = -1;
};

struct KeySourceCase {
    const char* name;
    std::vector<std::string> keyArguments;  // before the source and destination
    std::string keyFile;                     // written to "key.txt" when not empty
    std::string input;                       // standard input
};

#if !defined(__SANITIZE_ADDRESS__)
// A text in the deepest bytes of a large frame that then returns.
__attribute__((noinline)) void leaveInDeadFrame(const std::string& text) {
    char frame[8192];
    std::memset(frame, 0, sizeof frame);
    std::memcpy(frame, text.data(), text.size());
    asm volatile("" : : "r"(frame) : "memory");
}

// Whether `text` is in the 64 KiB of stack below `anchor`, a local of the
// caller: this call's own frame is too small to reach the dead frame's depth.
__attribute__((noinline)) bool inStackBelow(const char* anchor, const std::string& text) {
    const char* from = anchor - 65536;
    for (const char* at = from; at + text.size() <= anchor; ++at)
        if (std::memcmp(at, text.data(), text.size()) == 0) return true;
    return false;
}

// A frame that has returned keeps its bytes until a deeper call writes
// over them: the wipe takes them.
TEST(SecretMemory, DeadFramesKeepTheirBytesUntilWiped) {
    const std::string text = keyText();
    volatile char anchor = 0;
    leaveInDeadFrame(text);
    EXPECT_TRUE(inStackBelow(const_cast<const char*>(&anchor), text)) << "the search sees no dead frame";
    leaveInDeadFrame(text);
    platform::wipeDeadStack();
    EXPECT_FALSE(inStackBelow(const_cast<const char*>(&anchor), text));
}
#endif

// The key from the command line, a key file or standard input, the start
// value from the command line: once the run has begun, neither text is
// anywhere in its memory.
TEST(SecretMemory, KeyTextsAreGoneOnceTheRunHasBegun) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    const KeySourceCase cases[] = {
        {"key on the command line", {"-k:" + keyText()}, "", ""},
        {"key file", {"-kfile:key.txt"}, keyText() + "\n", ""},
        {"key on standard input", {}, "", keyText() + "\n"},
    };
    for (const KeySourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (!c.keyFile.empty()) dir.write("key.txt", c.keyFile);
        dir.write("input.txt", c.input);
        ASSERT_EQ(::mkfifo((dir / "err").c_str(), 0600), 0);
        WaitingSource source(dir);
        std::vector<std::string> args{"e", "-cbc:" + startText()};
        args.insert(args.end(), c.keyArguments.begin(), c.keyArguments.end());
        args.insert(args.end(), {"source", "out.kvx"});
        const int pid = startTool(args, dir.path(), dir / "input.txt", {}, dir / "err");
        // Opened once the tool has opened its end.
        const Descriptor err(::open((dir / "err").c_str(), O_RDONLY | O_CLOEXEC));
        std::string seen;
        // The progress line opens once the key and the start value are
        // blocks, and the run then waits for its source.
        const bool started = readUntil(err.get(), "% of source", seen);
        const std::vector<Copy> copies = started ? copiesInStopped(pid) : std::vector<Copy>{};
        source.end();
        readUntil(err.get(), "\n", seen);
        EXPECT_EQ(waitTool(pid), 0) << seen;
        ASSERT_TRUE(started) << seen;
        EXPECT_TRUE(copies.empty()) << describe(copies);
    }
}

// A key from the command line, kept while the run waits for its key file
// (a FIFO), which then takes its place: in secret memory only while it is
// kept. The start value is a block by then, its text gone.
TEST(SecretMemory, KeptKeyTextIsInSecretMemoryOnly) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "key").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "err").c_str(), 0600), 0);
    WaitingSource source(dir);
    const int pid = startTool({"e", "-k:" + keyText(), "-cbc:" + startText(), "-kfile:key", "source", "out.kvx"},
                              dir.path(), "/dev/null", {}, dir / "err");
    const Descriptor err(::open((dir / "err").c_str(), O_RDONLY | O_CLOEXEC));
    // Opened once the tool has opened its end; the tool then waits for the line.
    Descriptor key(::open((dir / "key").c_str(), O_WRONLY | O_CLOEXEC));
    const std::vector<Copy> copies = copiesInStopped(pid);
    EXPECT_EQ(::write(key.get(), "Kf9zQ\n", 6), 6);
    key.reset();
    std::string seen;
    EXPECT_TRUE(readUntil(err.get(), "% of source", seen)) << seen;  // the source is open
    source.end();
    readUntil(err.get(), "\n", seen);
    EXPECT_EQ(waitTool(pid), 0) << seen;
    std::vector<Copy> kept;
    for (const Copy& c : copies)
        if (c.text == keyText()) kept.push_back(c);
    EXPECT_EQ(kept.size(), 1u) << describe(copies);
    EXPECT_TRUE(outsideSecretMemory(copies).empty()) << describe(copies);
}

// The key typed twice at the terminal's prompt: while the first is kept
// for the comparison it is in secret memory only, and once the run has
// begun it is nowhere.
TEST(SecretMemory, TypedKeyIsInSecretMemoryAndThenGone) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ScratchDir dir;
    WaitingSource source(dir);
    TerminalRun run({"e", "-cbc:" + startText(), "source", "out.kvx"}, dir.path());
    ASSERT_TRUE(run.waitFor("Please input key: "));
    run.type(keyText() + "\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: "));
    const std::vector<Copy> held = copiesInStopped(run.toolPid());
    run.type(keyText() + "\n");
    ASSERT_TRUE(run.waitFor("% of source")) << run.screen();
    const std::vector<Copy> copies = copiesInStopped(run.toolPid());
    source.end();
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_EQ(held.size(), 1u) << "the first key, kept for the comparison:\n" << describe(held);
    EXPECT_TRUE(outsideSecretMemory(held).empty()) << describe(held);
    EXPECT_TRUE(copies.empty()) << describe(copies);
}

// What a decryption restored is plain text: while the run goes on, the
// sample it judges the key by, and every other copy, is in secret memory.
TEST(SecretMemory, RestoredDataIsInSecretMemoryOnly) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ScratchDir dir;
    std::string plain;
    for (int line = 0; plain.size() < 200'000; ++line) {
        char text[64];
        std::snprintf(text, sizeof text, "line %06d of the plain text\n", line);
        plain += text;
    }
    dir.write("plain.txt", plain);
    ASSERT_EQ(runTool({"e", "-k:" + keyText(), "plain.txt", "plain.kvx"}, "", dir.path()).exitCode, 0);
    const std::string container = dir.read("plain.kvx");
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    WaitingSource source(dir);
    const int pid = startTool({"d", "-k:" + keyText(), "source", "-"}, dir.path(), "/dev/null", {}, "/dev/null",
                              dir / "out");
    // Opened once the tool has opened its end.
    const Descriptor out(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
    // The container goes in as the tool takes it, while what it restores
    // is read; the end of the source comes when all is in.
    ASSERT_EQ(::fcntl(source.writer, F_SETFL, O_NONBLOCK), 0);
    std::size_t fed = 0;
    std::string restored;
    const auto pump = [&](std::size_t restoredBytes) {
        while (restored.size() < restoredBytes) {
            struct pollfd p[2] = {{out.get(), POLLIN, 0}, {fed < container.size() ? source.writer : -1, POLLOUT, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if ((p[1].revents & POLLOUT) != 0) {
                const ssize_t n = ::write(source.writer, container.data() + fed, container.size() - fed);
                if (n > 0) fed += static_cast<std::size_t>(n);
                if (fed == container.size()) source.end("");
            }
            if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
                if (n <= 0) return false;
                restored.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    };
    // Past the sample's 64 KiB: it is complete, and the run goes on.
    const bool reached = pump(80'000);
    const std::vector<Copy> copies = reached ? copiesInStopped(pid, {"line 000001 of the plain text"}) : std::vector<Copy>{};
    pump(plain.size() + 1);  // to the end of the output
    EXPECT_EQ(waitTool(pid), 0);
    ASSERT_TRUE(reached);
    EXPECT_EQ(restored, plain);
    EXPECT_TRUE(outsideSecretMemory(copies).empty()) << describe(copies);
}

}  // namespace
}  // namespace kavex::testing
