/*
 * Runs the tool as a child process and gives tests its exit code, its output and what it showed.
 * Without a terminal, the child gets files or given paths as its standard streams and a session of
 * its own; runTool waits for it, while a pid from startTool is to be passed to waitTool. With a
 * terminal, start forks onto a pseudo-terminal, type writes to its master side, and waitFor and
 * finish collect what arrives there through readSome. An overdue child is killed in waitUntil,
 * which fails the test as well. The /proc helpers let a test act at the moment the tool blocks in
 * a call or is stopped.
 */
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "console/output.h"

namespace kavex::testing {

namespace fs = std::filesystem;

Stop stopOfRun(const std::function<void()>& run) {
    // This value comes back when run() returns without throwing, so a caller can tell that from a
    // real Stop.
    Stop stop = Stop::error(0, "ran through");
    ::testing::internal::CaptureStdout();
    try {
        run();
    } catch (const Stop& s) {
        stop = s;
    }
    // Both calls come before the capture ends, so what they still write is discarded with it and
    // does not reach the test's own log.
    console::endOpenLine();
    console::flushOutput();
    (void)::testing::internal::GetCapturedStdout();
    return stop;
}

std::string toolPath() { return KAVEX_TOOL; }

namespace {
// Binary mode keeps "\r\n" as it was written. A file that cannot be opened gives an empty string,
// the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pointers lead into the strings of args, which must stay alive and unchanged until execv; the
// null at the end is what execv stops at.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}
}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kavex-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards. The
    // folder starts with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(*this / name, std::ios::binary);
    out << content;
}

std::string ScratchDir::read(const std::string& name) const { return slurp(*this / name); }

bool ScratchDir::exists(const std::string& name) const {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link whose target is gone still counts
    // as existing.
    return fs::exists(fs::symlink_status(*this / name, ec));
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order; sorting lets tests compare with a fixed list.
    // Subfolders appear by name, without their contents.
    std::sort(names.begin(), names.end());
    return names;
}

// Only "\r\n" ends a line; a lone "\n" stays inside it. "a\r\n\r\nb" gives "a", "" and "b", while
// a closing "\r\n" adds no empty line after it.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

namespace {

// A child's exit code (1000 + its signal when one ended it), waited for up
// to the deadline; a child still there then is killed with its process
// group, and the test fails, so that a hang can never pass as a long test.
int waitUntil(pid_t pid, int timeoutMs, pid_t alsoKill = 0) {
    // The process descriptor turns readable when the child ends, which gives a wait with a timeout
    // and leaves the exit status for waitpid below.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        struct pollfd p {handle, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        ::close(handle);
        if (ready == 0) {
            ADD_FAILURE() << "the tool (process " << pid << ") was still running after " << timeoutMs
                          << " ms and was killed";
            // Reaches a process outside the child's group: a tool run as a job has its own group,
            // so the kill of -pid would miss it.
            if (alsoKill > 0) ::kill(alsoKill, SIGKILL);
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit codes end at 255, so the offset keeps signals apart from them: exit(3) gives 3, a
    // SIGKILL gives 1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Long enough for the slowest run of the suite under a sanitizer on two
// loaded cores.
constexpr int toolDeadlineMs = 600'000;

}  // namespace

std::string toolCopyIn(const ScratchDir& dir) {
    const std::string copy = dir / "kavex";
    fs::copy_file(toolPath(), copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

// Gives an empty string when a folder on the way to bin cannot be entered by other users, since
// they could not start the copy there. The chmod comes first because the scratch folder is created
// for its owner alone. The walk goes from the folder upwards, for example /tmp/x, then /tmp, and
// stops before the root.
std::string toolForOthers(const ScratchDir& bin) {
    ::chmod(bin.path().c_str(), 0755);
    struct stat folder {};
    for (std::string at = bin.path(); at.size() > 1; at = at.substr(0, at.rfind('/')))
        if (::stat(at.c_str(), &folder) == 0 && (folder.st_mode & S_IXOTH) == 0) return {};
    return toolCopyIn(bin);
}

ToolResult runTool(const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                   const std::vector<std::string>& env, const std::function<void()>& inChild, const std::string& tool) {
    // Input and outputs live in a folder of their own, so entries() of the test's folder does not
    // show them. As files, the outputs cannot fill up and block the tool the way an unread pipe
    // would.
    ScratchDir io;
    io.write("in", input);
    const std::string outPath = io / "out";
    const std::string errPath = io / "err";
    const int in = ::open((io / "in").c_str(), O_RDONLY);
    std::vector<std::string> all{tool.empty() ? toolPath() : tool};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argvOf(all);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // 126 stands for a folder that could not be entered and 127 for a failed execv. _exit
        // leaves without running the test program's exit handlers or flushing its copied buffers.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        // Runs last before execv, so it finds the streams, folder and environment already in
        // place.
        if (inChild) inChild();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ToolResult result;
    result.exitCode = waitUntil(pid, toolDeadlineMs);
    // The child's standard input shares its file offset with this descriptor, so the position here
    // shows how far the tool has read.
    result.inputConsumed = static_cast<long>(::lseek(in, 0, SEEK_CUR));
    ::close(in);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

int startTool(const std::vector<std::string>& args, const std::string& dir, const std::string& inputPath,
              const std::vector<std::string>& env, const std::string& errorPath, const std::string& outputPath) {
    std::vector<std::string> all{toolPath()};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argvOf(all);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened without O_CREAT, so outputPath has to name something that exists, such as a
        // device or a FIFO.
        const int devnull = ::open(outputPath.c_str(), O_WRONLY);
        const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(devnull, 1);
        ::dup2(err, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // Opened after chdir, so a relative inputPath is looked up in dir, unlike the two paths
        // above. If it is a FIFO without a writer, the child waits here and the caller goes on.
        const int in = ::open(inputPath.c_str(), O_RDONLY);
        ::dup2(in, 0);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitTool(int pid) { return waitUntil(pid, toolDeadlineMs); }

namespace {
// Looks at /proc/`file` until its first line passes `holds`; the clock
// only gives up a hung run.
bool waitForTaskState(const std::string& file, const std::function<bool(const std::string&)>& holds) {
    const auto givenUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(toolDeadlineMs);
    for (;;) {
        std::ifstream in("/proc/" + file);
        std::string state;
        // No line to read, as when the task has ended, gives false without failing the test here;
        // that is left to the caller.
        if (!std::getline(in, state)) return false;
        if (holds(state)) return true;
        if (std::chrono::steady_clock::now() > givenUp) {
            ADD_FAILURE() << "/proc/" << file << " stays at " << state;
            return false;
        }
        ::sched_yield();
    }
}
}  // namespace

bool waitUntilInCall(const std::string& task, long call, int fd) {
    // Shown only while the task is off the processor: inside the call, where
    // a signal breaks it off and none is missed.
    char inCall[64];
    // The kernel writes the call number in decimal, then the arguments in hex, so call 0 on
    // descriptor 5 starts with "0 0x5 ". The closing space keeps 0x5 from matching 0x50, and call
    // 2 from matching 27.
    if (fd >= 0)
        std::snprintf(inCall, sizeof inCall, "%ld 0x%x ", call, fd);
    else
        std::snprintf(inCall, sizeof inCall, "%ld ", call);
    return waitForTaskState(task + "/syscall", [&](const std::string& state) { return state.rfind(inCall, 0) == 0; });
}

bool waitUntilStopped(int pid) {
    return waitForTaskState(std::to_string(pid) + "/stat", [](const std::string& state) {
        // The state letter follows the program name in parentheses. The name may contain a ")"
        // itself, so the last one is taken.
        const std::size_t name = state.rfind(')');
        return name != std::string::npos && state.compare(name, 3, ") T") == 0;
    });
}

TerminalRun::TerminalRun(const std::vector<std::string>& args, const std::string& dir, const std::string& stdoutFile,
                         bool asJob, const std::string& stdinFile)
    : TerminalRun(args, dir,
                  TerminalSetup{stdoutFile.empty() ? TerminalSetup::Output::terminal : TerminalSetup::Output::file,
                                stdoutFile, stdinFile, asJob, {}, {}}) {}

TerminalRun::TerminalRun(const std::vector<std::string>& args, const std::string& dir, const TerminalSetup& setup) {
    std::vector<std::string> all{setup.program.empty() ? toolPath() : setup.program};
    all.insert(all.end(), args.begin(), args.end());
    start(std::move(all), setup, dir, 80);
}

// Here argv is complete, with the program's path first; the other constructors put the tool in
// front of args.
TerminalRun::TerminalRun(const Program& program, const std::string& dir) {
    TerminalSetup setup;
    setup.env = program.env;
    start(program.argv, setup, dir, program.columns);
}

void TerminalRun::start(std::vector<std::string> all, const TerminalSetup& setup, const std::string& dir,
                        unsigned short columns) {
    // Made before the fork so that both sides have it. O_CLOEXEC drops the original ends at execv,
    // while the copy made by dup2 on descriptor 1 stays open.
    int out[2] = {-1, -1};
    if (setup.output == TerminalSetup::Output::pipe && ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    auto argv = argvOf(all);
    struct termios settings {};
    ::cfmakeraw(&settings);
    // Line input with echo, as a shell leaves it; output passes untranslated.
    settings.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG;
    settings.c_iflag |= ICRNL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VINTR] = 3;
    settings.c_cc[VEOF] = 4;
    settings.c_cc[VQUIT] = 0x1c;
    struct winsize size {};
    size.ws_row = 25;
    size.ws_col = columns;
    // forkpty makes the child a session leader with the new terminal as its controlling terminal
    // and standard streams; the code below then replaces only the streams that setup redirects.
    pid_ = ::forkpty(&master_, nullptr, &settings, &size);
    if (pid_ == 0) {
        if (setup.output == TerminalSetup::Output::file) {
            const int file = ::open(setup.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 1);
        } else if (setup.output == TerminalSetup::Output::pipe) {
            ::dup2(out[1], 1);
        }
        if (!setup.stdinFile.empty()) {
            const int in = ::open(setup.stdinFile.c_str(), O_RDONLY);
            ::dup2(in, 0);
        }
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // A terminal emulator names its type; a run from CI inherits none.
        ::setenv("TERM", "xterm", 1);
        for (const auto& e : setup.env) ::putenv(const_cast<char*>(e.c_str()));
        // The child plays the shell, with the tool in a foreground group of its own. Without this
        // parent in the same session the tool's group would be orphaned, and the kernel drops
        // SIGTSTP for such a group. Both sides call setpgid, so the group exists before tcsetpgrp
        // whichever runs first.
        if (setup.asJob) {
            const pid_t tool = ::fork();
            if (tool == 0) {
                ::setpgid(0, 0);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ::setpgid(tool, tool);
            ::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(0, tool);
            // Without WUNTRACED this wait returns only when the tool ends, not when it is stopped.
            // The status must fit an exit code, so a signal becomes 128 plus its number: SIGINT
            // gives 130, not 1002.
            int status = 0;
            while (::waitpid(tool, &status, 0) < 0) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // While this copy of the write end stayed open, the read end would never report the end of the
    // output.
    if (out[1] >= 0) ::close(out[1]);
    pipe_ = out[0];
}

int TerminalRun::toolPid() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    int child = 0;
    // In a job run pid_ is the waiting parent and its first child the tool; with no child listed,
    // pid_ is the tool itself.
    return children >> child ? child : pid_;
}

TerminalRun::~TerminalRun() {
    // A negative status_ means the child has not been reaped yet. After that its pid may belong to
    // another process and must not be signalled.
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (held_ >= 0) ::close(held_);
    if (master_ >= 0) ::close(master_);
    if (pipe_ >= 0) ::close(pipe_);
}

void TerminalRun::holdTerminal() {
    // An open terminal side keeps typed but unread input after the tool has closed its own, so
    // this has to be called before the tool ends. O_NOCTTY keeps it from becoming the test's
    // controlling terminal, and O_NONBLOCK lets untakenInput stop when nothing is left.
    if (held_ < 0) held_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(held_, 0) << "the terminal cannot be held open";
}

std::string TerminalRun::untakenInput() {
    // A read of the terminal first waits for typed input still on its way
    // in, so nothing typed before is missed.
    std::string lines;
    char buf[4096];
    // In line mode one read gives at most one line, hence the loop. The input is consumed, so a
    // second call does not return it again.
    for (ssize_t n = 0; held_ >= 0 && (n = ::read(held_, buf, sizeof buf)) > 0;)
        lines.append(buf, static_cast<std::size_t>(n));
    return lines;
}

// The terminal and the standard output pipe are read as either has
// something, so that the run never waits on a full one; the pipe's end
// closes it here.
bool TerminalRun::readSome(int timeoutMs) {
    struct pollfd p[2] = {{master_, POLLIN, 0}, {pipe_, POLLIN, 0}};
    // Once the pipe is closed only the first entry is polled, and the second keeps its revents of
    // 0.
    if (::poll(p, pipe_ >= 0 ? 2 : 1, timeoutMs) <= 0) return false;
    char buf[65536];
    bool got = false;
    if (pipe_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(pipe_, buf, sizeof buf);
        if (n > 0) {
            piped_.append(buf, static_cast<std::size_t>(n));
            got = true;
        } else if (n == 0 || errno != EINTR) {
            ::close(pipe_);
            pipe_ = -1;
            got = true;  // the pipe's end is news too
        }
    }
    // On Linux the master reports a hangup and read fails once no process has the terminal side
    // open. That leaves got false, which ends the draining loop in finish.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            seen_.append(buf, static_cast<std::size_t>(n));
            got = true;
        }
    }
    return got;
}

// Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or the search
// would never move on.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Counts from the start of the run, not from the last call: a prompt's second showing needs count
// 2, as with 1 the first would satisfy it at once.
bool TerminalRun::waitFor(const std::string& needle, std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (occurrences(seen_, needle) < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        readSome(static_cast<int>(left.count()));
    }
    return true;
}

bool TerminalRun::echoing() const {
    struct termios settings {};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// The terminal handles these bytes like key presses: "\n" completes a line, and "\x03" raises
// SIGINT while signal keys are on.
void TerminalRun::type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

bool TerminalRun::running() {
    if (status_ >= 0) return false;
    int status = 0;
    // This call reaps an ended child, which works only once, so the result is stored in status_
    // and checked first from then on.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return false;
    }
    return true;
}

int TerminalRun::finish(int timeoutMs) {
    // The terminal's output and the child's end are the events; the
    // deadline only gives up a hung run.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool gone = ended < 0 || status_ >= 0;
    while (!gone) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The standard output pipe is drained too, so that a run never
        // waits on it while its end is awaited here.
        struct pollfd p[3] = {{master_, POLLIN, 0}, {ended, POLLIN, 0}, {pipe_, POLLIN, 0}};
        if (::poll(p, pipe_ >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if ((p[0].revents & POLLIN) != 0 || (pipe_ >= 0 && p[2].revents != 0)) (void)readSome(0);
        // Either event ends the loop: the child's end, or a hangup because the terminal side is
        // closed everywhere. The hangup can come a little before the process is gone, so running()
        // is still asked below.
        gone = (p[1].revents & POLLIN) != 0 || (p[0].revents & (POLLHUP | POLLERR)) != 0;
    }
    if (ended >= 0) ::close(ended);
    // What it wrote before it ended (a read first takes in what is still
    // on its way).
    while (readSome(0)) {
    }
    // Still there at the deadline: killed (the tool below a waiting parent
    // too, as a job), and the test fails.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The child gets what is left of the deadline, or 0 ms if it has passed. A later finish
    // returns the stored status_.
    if (running()) status_ = waitUntil(pid_, static_cast<int>(std::max<long long>(0, left.count())), toolPid());
    return status_;
}

}  // namespace kavex::testing
