// Every wait the tool makes (for input, for room to write, for the next
// unit) ends on an interrupt, whatever the instant the signal comes: just
// before the wait is entered, while it waits, or in another thread. Each
// case runs in a child process, which the test waits for: a wait that
// sleeps through its interrupt hangs the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/secret_memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

// What the seam before each wait does in the child.
enum class Phase { raisedJustBefore, sentByAnotherProcess, takenByAnotherThread };
Phase phase = Phase::raisedJustBefore;
int notify = -1;  // where the seam says a wait begins
bool told = false;

void beforeWait(int) {
    if (told) return;
    told = true;
    if (phase == Phase::raisedJustBefore) {
        ::raise(SIGINT);
        return;
    }
    const char one = 1;
    (void)!::write(notify, &one, 1);
}

void setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A descriptor that takes no more: filled while non-blocking, then blocking
// again (unless `stayNonBlocking`).
void fill(int fd, bool stayNonBlocking = false) {
    setNonBlocking(fd, true);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    setNonBlocking(fd, stayNonBlocking);
}

int pipeEnd(bool readEnd) {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    return readEnd ? ends[0] : ends[1];  // the other end stays open
}

// A terminal's other side, never read nor written.
int terminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    return ::open(::ptsname(master), O_RDWR | O_NOCTTY);
}

bool readEndsInterrupted(int fd) {
    char buffer[64];
    std::size_t got = 0;
    return platform::readFull(fd, buffer, sizeof buffer, got) == EINTR;
}

bool writeEndsInterrupted(int fd) {
    const std::string data(1 << 20, 'w');
    return platform::writeFull(fd, data.data(), data.size()) == EINTR;
}

bool lineEndsInterrupted(int fd) {
    platform::SecretText line;
    bool eof = false;
    return platform::readInputLine(line, eof, fd) == EINTR;
}

struct Wait {
    const char* name;
    // Runs in the child: true when the wait ended as interrupted.
    std::function<bool(const ScratchDir&)> wait;
};

const Wait waits[] = {
    {"a read of a pipe that stays empty", [](const ScratchDir&) { return readEndsInterrupted(pipeEnd(true)); }},
    {"a read of a pipe left non-blocking",
     [](const ScratchDir&) {
         const int fd = pipeEnd(true);
         setNonBlocking(fd, true);
         return readEndsInterrupted(fd);
     }},
    {"a read of a FIFO whose writer writes nothing",
     [](const ScratchDir& dir) {
         int fd = -1;
         const int writer = ::open((dir / "fifo").c_str(), O_RDWR);
         return writer >= 0 && platform::openForReading(dir / "fifo", fd) == 0 && readEndsInterrupted(fd);
     }},
    {"a read of a terminal", [](const ScratchDir&) { return readEndsInterrupted(terminal()); }},
    {"a write to a full pipe",
     [](const ScratchDir&) {
         const int fd = pipeEnd(false);
         fill(fd);
         return writeEndsInterrupted(fd);
     }},
    {"a write to a full pipe left non-blocking",
     [](const ScratchDir&) {
         const int fd = pipeEnd(false);
         fill(fd, true);
         return writeEndsInterrupted(fd);
     }},
    {"a write to a full FIFO",
     [](const ScratchDir& dir) {
         const int fd = ::open((dir / "fifo").c_str(), O_RDWR);
         fill(fd);
         return writeEndsInterrupted(fd);
     }},
    {"a text to a terminal that is not read",
     [](const ScratchDir&) {
         const int fd = terminal();
         fill(fd);
         const std::string text(1 << 16, 't');
         return platform::writeAll(fd, text.data(), text.size()) == EINTR;
     }},
    {"the key prompt's line from a pipe", [](const ScratchDir&) { return lineEndsInterrupted(pipeEnd(true)); }},
    {"the key prompt's line from a terminal", [](const ScratchDir&) { return lineEndsInterrupted(terminal()); }},
    {"a key file that is a FIFO no one writes",
     [](const ScratchDir& dir) {
         platform::SecretText line;
         bool found = false;
         return platform::readFirstLine(dir / "fifo", line, found) == EINTR;
     }},
    {"the writer's wait for the next unit",
     [](const ScratchDir&) {
         const platform::WakeEvent next;
         next.wait();
         return platform::interruptRequested();
     }},
};

// The child: the wait, with the seam in place; 0 when it ended as interrupted.
[[noreturn]] void waitInChild(const Wait& wait, const ScratchDir& dir, int notifyEnd) {
    platform::installInterruptHandling();
    platform::clearInterrupt();
    notify = notifyEnd;
    platform::setBeforeWait(beforeWait);
    bool interrupted = false;
    if (phase == Phase::takenByAnotherThread) {
        // The wait in a thread that takes no interrupt signals; this one
        // takes it, once the wait begins.
        int ready[2];
        if (::pipe(ready) != 0) ::_exit(2);
        notify = ready[1];
        std::thread waiting([&] {
            const platform::InterruptsBlocked blocked;
            interrupted = wait.wait(dir);
        });
        char one = 0;
        if (::read(ready[0], &one, 1) == 1) ::raise(SIGINT);
        waiting.join();
    } else {
        interrupted = wait.wait(dir);
    }
    ::_exit(interrupted ? 0 : 1);
}

TEST(Interrupts, EndEveryWaitWheneverTheyCome) {
    const struct {
        const char* name;
        Phase phase;
    } phases[] = {{"raised just before the wait", Phase::raisedJustBefore},
                  {"sent by another process as the wait begins", Phase::sentByAnotherProcess},
                  {"taken by another thread", Phase::takenByAnotherThread}};
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const auto& p : phases) {
        for (const Wait& wait : waits) {
            SCOPED_TRACE(std::string(wait.name) + ", " + p.name);
            int began[2];
            ASSERT_EQ(::pipe(began), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(began[0]);
                phase = p.phase;
                waitInChild(wait, dir, began[1]);
            }
            ::close(began[1]);
            char one = 0;
            if (p.phase == Phase::sentByAnotherProcess && ::read(began[0], &one, 1) == 1) ::kill(pid, SIGINT);
            ::close(began[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
    }
}

}  // namespace
}  // namespace kavex::testing
