// Key and start-value texts leave no copy in the running tool's memory once
// they are turned into blocks: the tool is stopped in the middle of a run
// (its source a FIFO that gives nothing yet) and all of its writable memory,
// every thread's stack included, is searched through /proc/PID/mem.
#include <gtest/gtest.h>

#include <fcntl.h>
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

// Where the texts lie in the writable memory of the stopped process `pid`:
// one line per copy, naming its mapping. Empty when there is none.
std::vector<std::string> copiesIn(pid_t pid, const std::vector<std::string>& texts) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> copies;
    const Descriptor mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (mem.get() < 0) {
        ADD_FAILURE() << "cannot read the tool's memory: " << std::strerror(errno);
        return copies;
    }
    std::ifstream maps(proc + "/maps");
    std::size_t searched = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.size() < 2 || perms[1] != 'w') continue;
        const std::uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        std::vector<char> bytes(to - from);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(mem.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        searched += got;
        for (const std::string& text : texts) {
            for (auto at = bytes.begin(); (at = std::search(at, bytes.begin() + static_cast<std::ptrdiff_t>(got),
                                                            text.begin(), text.end())) !=
                                          bytes.begin() + static_cast<std::ptrdiff_t>(got);
                 ++at)
                copies.push_back("'" + text + "' in " + (name.empty() ? "an anonymous mapping" : name) + " (" +
                                 range + ")");
        }
    }
    // The stack and the heap at least: a search of nothing finds nothing.
    EXPECT_GT(searched, std::size_t{1} << 16) << "the tool's memory was not read";
    return copies;
}

// Stops the tool where it is, searches it, and lets it go on.
std::vector<std::string> copiesInStopped(pid_t pid) {
    EXPECT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    std::vector<std::string> copies = copiesIn(pid, {keyText(), startText()});
    ::kill(pid, SIGCONT);
    return copies;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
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
#define SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "AddressSanitizer's shadow memory is too large to read"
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
    // Some data, then the end of the source.
    void end() {
        if (writer < 0) return;
        EXPECT_EQ(::write(writer, "plain", 5), 5);
        ::close(writer);
        writer = -1;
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
        const std::vector<std::string> copies = started ? copiesInStopped(pid) : std::vector<std::string>{};
        source.end();
        readUntil(err.get(), "\n", seen);
        EXPECT_EQ(waitTool(pid), 0) << seen;
        ASSERT_TRUE(started) << seen;
        EXPECT_TRUE(copies.empty()) << joined(copies);
    }
}

// The key typed twice at the terminal's prompt.
TEST(SecretMemory, TypedKeyIsGoneOnceTheRunHasBegun) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    ScratchDir dir;
    WaitingSource source(dir);
    TerminalRun run({"e", "-cbc:" + startText(), "source", "out.kvx"}, dir.path());
    ASSERT_TRUE(run.waitFor("Please input key: "));
    run.type(keyText() + "\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: "));
    run.type(keyText() + "\n");
    ASSERT_TRUE(run.waitFor("% of source")) << run.screen();
    const std::vector<std::string> copies = copiesInStopped(run.toolPid());
    source.end();
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_TRUE(copies.empty()) << joined(copies);
}

}  // namespace
}  // namespace kavex::testing
