// Pipes, scripts and key files: the tool between other programs, as a shell
// pipeline runs it, against the same data through files. Every stream case
// gives the container and the restore of the file run, bit for bit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

// A command line run by bash in `dir` (with the tool as $K, no terminal):
// its exit status, 1000 + a signal that ended it.
int shell(const ScratchDir& dir, const std::string& command) {
    const std::string line = "cd '" + dir.path() + "' && K='" + toolPath() + "' setsid bash -o pipefail -c '" +
                             command + "' </dev/null 2>>'" + (dir / "stderr") + "'";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

struct Mode {
    const char* name;
    std::string switches;  // as the shell reads them
};

const Mode modes[] = {{"ECB", ""}, {"CBC", "-cbc"}, {"CBC with a start value", "-cbc:Anfangswert"}};

// Each row: a command that makes out.kvx from plain.bin, or back.bin from
// ref.kvx, with the key "Schluessel" in one of the ways a script gives it.
struct StreamCase {
    const char* name;
    bool encrypts;
    std::string command;  // $M: the mode's switches
};

const StreamCase cases[] = {
    {"- as the source", true, "cat plain.bin | $K e -k:Schluessel $M - out.kvx"},
    {"- as the destination", true, "$K e -k:Schluessel $M plain.bin - > out.kvx"},
    {"- both ways (held in a temporary file)", true, "cat plain.bin | $K e -k:Schluessel $M - - | cat > out.kvx"},
    {"/dev/stdout as the destination", true, "$K e -k:Schluessel $M plain.bin /dev/stdout > out.kvx"},
    {"a key file", true, "$K e -kfile:key.txt $M plain.bin out.kvx"},
    {"a key through a pipe descriptor", true, "$K e -kfile:<(printf Schluessel) $M plain.bin out.kvx"},
    {"decryption from a pipe into a file", false, "cat ref.kvx | $K d -k:Schluessel $M - back.bin"},
    {"decryption from a file into a pipe", false, "$K d -k:Schluessel $M ref.kvx - | cat > back.bin"},
    {"decryption both ways", false, "cat ref.kvx | $K d -kfile:key.txt $M - - > back.bin"},
};

TEST(Streams, EveryStreamGivesTheFileRunsBytes) {
    auto rng = seededGenerator(16);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{64000},
                                   std::size_t{64001}, std::size_t{3'000'005}}) {
        ScratchDir dir;
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        dir.write("plain.bin", data);
        dir.write("key.txt", "Schluessel\r\n");
        for (const Mode& mode : modes) {
            const std::string m = "M='" + mode.switches + "'; ";
            ASSERT_EQ(shell(dir, m + "$K e -k:Schluessel $M plain.bin ref.kvx >/dev/null"), 0);
            const std::string reference = dir.read("ref.kvx");
            for (const StreamCase& c : cases) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + mode.name + ", " + c.name);
                std::remove((dir / "out.kvx").c_str());
                std::remove((dir / "back.bin").c_str());
                EXPECT_EQ(shell(dir, m + c.command), 0) << dir.read("stderr");
                if (c.encrypts)
                    EXPECT_TRUE(dir.read("out.kvx") == reference);
                else
                    EXPECT_TRUE(dir.read("back.bin") == data);
            }
        }
    }
}

// Standard output carries the data alone; every text goes to standard error.
TEST(Streams, StandardOutputHoldsTheDataAlone) {
    ScratchDir dir;
    dir.write("plain.bin", "nur die Daten");
    ASSERT_EQ(shell(dir, "$K e -k:k plain.bin ref.kvx >/dev/null"), 0);
    ASSERT_EQ(shell(dir, "$K d -k:k ref.kvx - > out.bin 2> err.txt"), 0);
    EXPECT_EQ(dir.read("out.bin"), "nur die Daten");
    EXPECT_NE(dir.read("err.txt").find("KAVEX 0.9 - Data Encryption & Decryption"), std::string::npos);
    // Standard error discarded: still the data, never the banner in its place.
    ASSERT_EQ(shell(dir, "$K d -k:k ref.kvx /dev/stdout 2>/dev/null > out2.bin"), 0);
    EXPECT_EQ(dir.read("out2.bin"), "nur die Daten");
    // Standard error closed: the texts are dropped, and none of them, the
    // verdict of a stop included, takes its number and lands in the data.
    ASSERT_EQ(shell(dir, "$K d -k:k ref.kvx - 2>&- > out3.bin"), 0);
    EXPECT_EQ(dir.read("out3.bin"), "nur die Daten");
    ASSERT_EQ(shell(dir, "head -c 13 ref.kvx | $K d -k:k - - 2>&- > cut.bin"), 1);
    EXPECT_EQ(dir.read("cut.bin"), "");
    ASSERT_EQ(shell(dir, "$K d -k:k ref.kvx back.bin 2>&- > /dev/null"), 0);
    EXPECT_EQ(dir.read("back.bin"), "nur die Daten");
}

// What cannot work is said before anything is created, and a stream that
// fails or is cut ends with a non-zero exit, as the peers' do.
TEST(Streams, RefusalsAndFailures) {
    ScratchDir dir;
    std::string data(200'000, 'q');
    dir.write("plain.bin", data);
    dir.write("empty.txt", "");
    dir.write("blank.txt", "\nSchluessel\n");
    dir.write("long.txt", std::string(1025, 'x') + "\r\n");
    ASSERT_EQ(shell(dir, "$K e -k:k plain.bin ref.kvx >/dev/null"), 0);
    const struct {
        const char* name;
        std::string command;
        int exitCode;
        const char* says;
    } rows[] = {
        {"a missing key file", "$K e -kfile:nothere.txt plain.bin out.kvx", 1,
         "error: the key file 'nothere.txt' cannot be read (No such file or directory)"},
        {"a key file with no line", "$K e -kfile:empty.txt plain.bin out.kvx", 1,
         "error: the key file 'empty.txt' holds no line"},
        {"a start value file with no line", "$K e -k:k -cbcfile:empty.txt plain.bin out.kvx", 1,
         "error: the key file 'empty.txt' holds no line"},
        {"the key asked for from standard input that carries the data", "cat plain.bin | $K e - out.kvx", 1,
         "error: standard input carries the data; give the key with -k: or -kfile:"},
        {"a key file whose first line is empty", "$K e -kfile:blank.txt plain.bin out.kvx", 1,
         "error: the key file 'blank.txt' holds no line"},
        {"a key file whose name holds control codes",
         "F=$(printf \"a\\033]0;t\\007b\"); $K e -kfile:\"$F\" plain.bin out.kvx", 1,
         "error: the key file 'a\\x1b]0;t\\x07b' cannot be read (No such file or directory)"},
        {"a key file whose line never ends", "$K e -kfile:/dev/zero plain.bin out.kvx", 1,
         "error: the key file '/dev/zero' has a first line of more than 1024 bytes"},
        {"a start value file with a line one byte too long", "$K e -k:k -cbcfile:long.txt plain.bin out.kvx", 1,
         "error: the key file 'long.txt' has a first line of more than 1024 bytes"},
        // One verdict for a cut container, from a pipe as from a file.
        {"a container cut inside a block, from a pipe", "head -c 1001 ref.kvx | $K d -k:k - out.kvx", 1,
         "\r\nNot a correctKAVEX 0.9-File!\r\n"},
        {"a container cut inside a block, from a file", "head -c 1001 ref.kvx > cut.kvx && $K d -k:k cut.kvx out.kvx",
         1, "Not a correctKAVEX 0.9-File!\r\n"},
        {"a dangling link as the destination", "ln -sf nowhere/x.kvx out.kvx && $K e -k:k plain.bin out.kvx", 1,
         "error: the destination 'out.kvx' is a symbolic link to nothing; not writing through it"},
        // A closed standard descriptor stays closed: no file the run opens
        // takes its number and is read or written as the data.
        {"standard input closed as the source", "$K e -k:k - out.kvx <&-", 6,
         "Runtime error 006 at read source '-' (Bad file descriptor)"},
        {"standard output closed as the destination", "{ $K d -k:k ref.kvx - >&-; }", 6,
         "Runtime error 006 at write destination '-' (Bad file descriptor)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove((dir / "stderr").c_str());
        // Refusals come before the output is routed: on standard output.
        EXPECT_EQ(shell(dir, row.command + " > said.txt"), row.exitCode);
        const std::string said = dir.read("said.txt") + dir.read("stderr");
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.kvx")) << "nothing is created";
        std::filesystem::remove(dir / "out.kvx");
    }
    // A reader that goes away: the stream ends with a failed write, not a
    // death by signal (141 from the shell).
    EXPECT_EQ(shell(dir, "$K d -k:k ref.kvx - | head -c 10 > /dev/null"), 160);
    // The texts' pipe closed: the exit says the write failed; the
    // destination is whole if the failure came after its commit (the
    // closing figure), else there is none. Its reader is gone before the
    // run starts (a reader that reads a little first raced the run's last
    // text: under load the run could end before the reader did).
    EXPECT_EQ(shell(dir, "mkfifo gone && { read -r x < gone; $K e -k:k plain.bin texts.kvx 2>&1 >/dev/null; } | "
                         "{ exec 0<&-; echo > gone; }"),
              160);
    if (dir.exists("texts.kvx")) {
        EXPECT_TRUE(dir.read("texts.kvx") == dir.read("ref.kvx"));
    }
}

// A pipe's reader told of each write into it, and of a writer that goes to
// wait for room (the kernel's SIGIO to the reader's owner, taken here as a
// descriptor), so that a test waits for the pipe to fill without spinning.
// The reader is closed with it.
class WriterNotices {
public:
    explicit WriterNotices(int reader) : reader_(reader) {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &io, &saved_), 0);
        signals_ = ::signalfd(-1, &io, SFD_CLOEXEC | SFD_NONBLOCK);
        EXPECT_GE(signals_, 0);
        const struct f_owner_ex self {F_OWNER_TID, static_cast<pid_t>(::gettid())};
        EXPECT_EQ(::fcntl(reader, F_SETOWN_EX, &self), 0);
        EXPECT_EQ(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_ASYNC), 0);
    }
    ~WriterNotices() {
        ::close(reader_);
        // Those still pending would end the process once let in.
        struct signalfd_siginfo info {};
        while (::read(signals_, &info, sizeof info) > 0) {
        }
        ::close(signals_);
        (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    WriterNotices(const WriterNotices&) = delete;
    WriterNotices& operator=(const WriterNotices&) = delete;

    // Waits for the next notice: false when the tool `pid` ended first (or
    // a hung run is given up).
    bool next(int pid) const {
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        struct pollfd p[2] = {{signals_, POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = ::poll(p, 2, 120'000);
        ::close(ended);
        if (ready <= 0 || (p[0].revents & POLLIN) == 0) return false;
        struct signalfd_siginfo info {};
        while (::read(signals_, &info, sizeof info) > 0) {
        }
        return true;
    }

private:
    int reader_;
    int signals_ = -1;
    sigset_t saved_{};
};

// The key and the start value never come from the data: a key file that
// is standard input carrying the data is refused before a byte of it is
// read, so all of it is still there for the command after the run (the
// pipe or FIFO is shared). Standard input that carries no data may still
// give the key by such a name.
TEST(Streams, AKeyFileIsNeverTheDataOnStandardInput) {
    ScratchDir dir;
    dir.write("plain.bin", "line one\nline two\n");
    const std::string names[] = {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "data.fifo"};
    const struct {
        const char* name;
        std::string switches;  // $F: the key file
    } uses[] = {{"the key", "-kfile:$F"}, {"the start value", "-k:k -cbcfile:$F"}};
    for (const std::string& name : names) {
        for (const auto& use : uses) {
            SCOPED_TRACE(name + " as " + use.name);
            std::filesystem::remove(dir / "rest.bin");
            std::filesystem::remove(dir / "data.fifo");
            ASSERT_EQ(::mkfifo((dir / "data.fifo").c_str(), 0600), 0);
            // The FIFO carries the data, opened by the shell as standard input.
            const std::string command = "F=" + name + "; { cat plain.bin > data.fifo & } && { $K e " + use.switches +
                                        " - out.kvx > said.txt; echo $? > code.txt; cat > rest.bin; } < data.fifo";
            EXPECT_EQ(shell(dir, command), 0);
            EXPECT_EQ(dir.read("code.txt"), "1\n");
            EXPECT_NE(dir.read("said.txt").find("error: the key file '" + name +
                                                "' is standard input, which carries the data"),
                      std::string::npos)
                << dir.read("said.txt");
            EXPECT_EQ(dir.read("rest.bin"), "line one\nline two\n") << "nothing of the data read";
            EXPECT_FALSE(dir.exists("out.kvx"));
        }
    }
    ASSERT_EQ(shell(dir, "$K e -k:Schluessel plain.bin ref.kvx > /dev/null"), 0);
    EXPECT_EQ(shell(dir, "printf \"Schluessel\\n\" | $K e -kfile:/dev/stdin plain.bin out.kvx > /dev/null"), 0);
    EXPECT_TRUE(dir.read("out.kvx") == dir.read("ref.kvx"));
}

// A destination pipe whose reader stopped reading (a paused pager, a
// stalled network pipe): the write that blocks hears SIGINT, SIGTERM and
// SIGHUP, and the run ends with 255 at once.
TEST(Streams, AnInterruptEndsAStreamWhoseReaderStopped) {
    ScratchDir dir;
    dir.write("big.bin", std::string(8 << 20, 'b'));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::remove((dir / "out").c_str());
        ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
        // Held here for reading and never read.
        const int out = ::open((dir / "out").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(out, 0);
        const int capacity = ::fcntl(out, F_GETPIPE_SZ);
        const WriterNotices notices(out);
        const int pid = startTool({"e", "-k:k", "big.bin", "-"}, dir.path(), "/dev/null", {}, "/dev/null", dir / "out");
        // Full: every page of the pipe taken (the first holds the header
        // alone), so the tool is in a write that blocks.
        const int full = capacity - static_cast<int>(::sysconf(_SC_PAGESIZE));
        int queued = 0;
        while (queued <= full && notices.next(pid)) ASSERT_EQ(::ioctl(out, FIONREAD, &queued), 0);
        ASSERT_GT(queued, full);
        ::kill(pid, signal);
        EXPECT_EQ(waitTool(pid), 255);
    }
}

// Standard error a pipe that no one reads (a pager stopped, a stalled log),
// full once the run has begun: one signal ends the run with 255, and the line
// saying what the stop left is dropped, not waited for.
TEST(Streams, OneSignalEndsARunWhoseStandardErrorIsFull) {
    ScratchDir dir;
    dir.write("plain.bin", std::string(1 << 20, 'p'));
    ASSERT_EQ(shell(dir, "$K e -k:k plain.bin ref.kvx > /dev/null"), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string header;  // what the source pipe holds first
        int signal;
    } rows[] = {{"an encryption, SIGINT", {"e", "-k:k", "source", "out"}, "", SIGINT},
                {"a decryption, SIGTERM", {"d", "-k:k", "source", "out"}, dir.read("ref.kvx").substr(0, 4096),
                 SIGTERM}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* fifo : {"errors", "source"}) {
            std::filesystem::remove(dir / fifo);
            ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
        }
        // Both held here: standard error for reading and never read, the
        // source for writing and never ended, so the run cannot finish.
        const int errors = ::open((dir / "errors").c_str(), O_RDWR | O_NONBLOCK);
        const int source = ::open((dir / "source").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(errors, 0);
        ASSERT_GE(source, 0);
        ASSERT_EQ(::write(source, row.header.data(), row.header.size()), static_cast<ssize_t>(row.header.size()));
        const int pid = startTool(row.args, dir.path(), "/dev/null", {}, dir / "errors");
        // The run's first text on standard error: the run is under way.
        struct pollfd p {errors, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120'000), 1);
        // Then full to the last byte, so that no text of the run has room.
        for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
            const std::string block(size, 'e');
            while (::write(errors, block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
        }
        ::kill(pid, row.signal);
        EXPECT_EQ(waitTool(pid), 255);
        EXPECT_FALSE(dir.exists("out"));
        ::close(errors);
        ::close(source);
    }
}

// The source is never the destination, by whatever name standard output
// reaches it (cat's "input file is output file"): refused, the source
// unchanged.
TEST(Streams, ASourceIsNeverItsOwnDestination) {
    ScratchDir dir;
    const std::string data(300'000, 's');
    for (const char* command : {"$K e -k:k plain.bin - 1<> plain.bin", "$K e -k:k plain.bin - >> plain.bin",
                                "$K e -k:k plain.bin /dev/stdout >> plain.bin",
                                "$K e -k:k plain.bin /proc/self/fd/1 1<> plain.bin",
                                "$K e -k:k - - < plain.bin 1<> plain.bin", "$K e -k:k - plain.bin < plain.bin"}) {
        SCOPED_TRACE(command);
        dir.write("plain.bin", data);
        std::remove((dir / "stderr").c_str());
        EXPECT_EQ(shell(dir, command), 1);
        EXPECT_NE(dir.read("stderr").find("error: source and destination are the same file"), std::string::npos)
            << dir.read("stderr");
        EXPECT_TRUE(dir.read("plain.bin") == data) << "the source was changed";
    }
}

// A source pipe that blocks (its writer neither writes nor ends): an
// interrupt still ends the stream, with 255, and a line says what it left.
TEST(Streams, AnInterruptEndsAStreamWhoseSourceBlocks) {
    const struct {
        const char* destination;
        const char* says;
    } rows[] = {{"-", "Interrupted: the data on standard output is incomplete.\r\n"},
                {"out.kvx", "Interrupted: 'out.kvx' was not written; a file of that name stays as it was.\r\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.destination);
        ScratchDir dir;
        ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir / "err").c_str(), 0600), 0);
        // Both ends held here, so the tool's opens never wait and its input
        // never ends.
        const int in = ::open((dir / "in").c_str(), O_RDWR);
        const int err = ::open((dir / "err").c_str(), O_RDWR);
        ASSERT_GE(in, 0);
        ASSERT_GE(err, 0);
        // Its texts on the one pipe, wherever it routes them.
        const int pid =
            startTool({"e", "-k:k", "-", row.destination}, dir.path(), dir / "in", {}, dir / "err", dir / "err");
        const std::string part(100'000, 'p');
        ASSERT_EQ(::write(in, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        // Its handlers are in place once it has written its mode line.
        std::string said;
        char buffer[256];
        while (said.find("Mode: ECB") == std::string::npos) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::kill(pid, SIGINT);
        EXPECT_EQ(waitTool(pid), 255);
        // What it wrote last is in the pipe now.
        ASSERT_EQ(::fcntl(err, F_SETFL, O_NONBLOCK), 0);
        for (ssize_t n = 0; (n = ::read(err, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.kvx"));
        ::close(in);
        ::close(err);
    }
}

// The tool with standard input and output on pipes of one page that were
// left non-blocking, as some shells and language runtimes leave theirs, and
// a peer that feeds and drains them a page at a time as they have room or
// data. The output pipe is full before the tool starts, so its first
// write finds no room; its input is empty until the peer writes.
struct PeerRun {
    int exitCode = -1;
    std::string out;
};

PeerRun runBetweenNonBlockingPipes(const ScratchDir& dir, const std::vector<std::string>& args,
                                   const std::string& input) {
    PeerRun result;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return result;
    const long page = ::sysconf(_SC_PAGESIZE);
    for (const int fd : {in[1], out[1]}) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(page));
    for (const int fd : {in[0], in[1], out[0], out[1]}) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t filler = 0;
    for (const std::string block(static_cast<std::size_t>(page), 'F');;) {
        const ssize_t n = ::write(out[1], block.data(), block.size());
        if (n <= 0) break;
        filler += static_cast<std::size_t>(n);
    }
    std::vector<std::string> all{toolPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal
        const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // A tool that ends before it has read all its input: the peer's write
    // fails instead of ending the test by SIGPIPE.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    const auto piece = static_cast<std::size_t>(page);
    std::size_t fed = 0;
    int feed = in[1];
    int drain = out[0];
    std::string got;
    // Until the input is all given and the output ended (which it does when
    // the run routes its texts elsewhere, while it may still read).
    for (;;) {
        if (feed >= 0 && fed == input.size()) {
            ::close(feed);
            feed = -1;
        }
        if (feed < 0 && drain < 0) break;
        struct pollfd ends[2] = {{drain, POLLIN, 0}, {feed, POLLOUT, 0}};
        if (::poll(ends, 2, -1) < 0) continue;
        if ((ends[1].revents & (POLLERR | POLLHUP)) != 0) {
            fed = input.size();  // the tool has gone
        } else if ((ends[1].revents & POLLOUT) != 0) {
            const ssize_t n = ::write(feed, input.data() + fed, std::min(input.size() - fed, piece));
            if (n > 0) fed += static_cast<std::size_t>(n);
        }
        if ((ends[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(drain, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) {
                ::close(drain);
                drain = -1;
            }
        }
    }
    ::sigaction(SIGPIPE, &before, nullptr);
    result.exitCode = waitTool(pid);
    result.out = got.size() >= filler ? got.substr(filler) : std::string();
    return result;
}

// Descriptors left non-blocking change nothing: each run ends with 0 and
// the exact data, its waits for room and for input as with blocking ones.
TEST(Streams, StandardInputAndOutputLeftNonBlocking) {
    ScratchDir dir;
    auto rng = seededGenerator(39);
    std::string data(3'000'005, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    dir.write("plain.bin", data);
    ASSERT_EQ(shell(dir, "$K e -k:Schluessel plain.bin ref.kvx >/dev/null"), 0);
    const std::string reference = dir.read("ref.kvx");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        const char* made;  // the file it makes, or nullptr for its standard output
        std::string expected;
    } rows[] = {
        {"a file encrypted, the key on standard input", {"e", "plain.bin", "out.kvx"}, "Schluessel\n", "out.kvx",
         reference},
        {"a file restored, the key on standard input", {"d", "ref.kvx", "back.bin"}, "Schluessel\n", "back.bin", data},
        {"a stream encrypted", {"e", "-k:Schluessel", "-", "-"}, data, nullptr, reference},
        {"a stream restored", {"d", "-k:Schluessel", "-", "-"}, reference, nullptr, data},
        {"a file restored into standard output", {"d", "-k:Schluessel", "ref.kvx", "-"}, "", nullptr, data},
        {"standard input encrypted into a file", {"e", "-k:Schluessel", "-", "out.kvx"}, data, "out.kvx", reference},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove((dir / "stderr").c_str());
        const PeerRun run = runBetweenNonBlockingPipes(dir, row.args, row.input);
        EXPECT_EQ(run.exitCode, 0) << dir.read("stderr");
        EXPECT_TRUE((row.made != nullptr ? dir.read(row.made) : run.out) == row.expected);
        if (row.made != nullptr) std::remove((dir / row.made).c_str());
    }
}

}  // namespace
}  // namespace kavex::testing
