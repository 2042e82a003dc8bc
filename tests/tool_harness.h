// Runs the kavex binary as a subprocess: without a controlling terminal (so
// that text meant for the terminal lands on standard error), or on a fresh
// pseudo-terminal for the tests of what a person at a terminal sees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/stop.h"

namespace kavex::testing {

// Runs part of the tool in this process with its standard output captured
// and thrown away: the stop it threw, or a stop of number 0 when it ran
// through.
Stop stopOfRun(const std::function<void()>& run);

struct ToolResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    long inputConsumed = 0;  // bytes of standard input read
};

// `input` is standard input (a file, so its consumption can be measured).
// `inChild` runs in the child just before the tool is started (a limit to set).
// `tool`: another copy of the binary to run (toolCopyIn).
ToolResult runTool(const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                   const std::vector<std::string>& env = {}, const std::function<void()>& inChild = {},
                   const std::string& tool = {});

// Starts the tool in the background in `dir`, without a controlling
// terminal, standard input from `inputPath` (opened in the child, so a FIFO
// may wait for its writer), standard output to /dev/null, standard error to
// `errorPath` (default /dev/null).
int startTool(const std::vector<std::string>& args, const std::string& dir, const std::string& inputPath,
              const std::vector<std::string>& env = {}, const std::string& errorPath = "/dev/null",
              const std::string& outputPath = "/dev/null");
// Waits for a started tool: its exit code, or 1000 + the signal that ended it.
int waitTool(int pid);

// How often `needle` occurs in `text`, not overlapping.
std::size_t occurrences(const std::string& text, const std::string& needle);

// Splits at CR LF; a text after the last line end is a line of its own.
std::vector<std::string> linesOf(const std::string& text);

// A scratch directory removed at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::vector<std::string> entries() const;  // the names in it, sorted

private:
    std::string path_;
};

// Where a run on a pseudo-terminal sends its standard output, what it runs
// and with what around it.
struct TerminalSetup {
    // A pipe is read as the run goes (TerminalRun::output), so that its
    // writer never waits on it.
    enum class Output { terminal, file, pipe };
    Output output = Output::terminal;
    std::string stdoutFile;  // for Output::file
    std::string stdinFile;   // standard input from that file, not the terminal
    bool asJob = false;
    std::string program;     // what runs, with the arguments: the tool when empty
    std::vector<std::string> env;  // NAME=value, set in the child
};

// A run on a pseudo-terminal that is the child's controlling terminal and
// its standard input and error; standard output goes to `stdoutFile` when
// one is named, otherwise to the terminal too.
class TerminalRun {
public:
    TerminalRun(const std::vector<std::string>& args, const std::string& dir, const TerminalSetup& setup);
    // `asJob`: the tool runs as a job-control shell runs it, in a process
    // group of its own in the foreground, under a waiting parent, so that
    // Ctrl-Z really stops it.
    // `stdinFile`: standard input from that file instead of the terminal,
    // which stays the controlling terminal.
    TerminalRun(const std::vector<std::string>& args, const std::string& dir, const std::string& stdoutFile = {},
                bool asJob = false, const std::string& stdinFile = {});
    // Another program on the terminal, as its standard streams too: `argv`
    // whole (argv[0] a path), `env` added to the environment (over the
    // TERM=xterm every run gets), on a terminal `columns` wide.
    struct Program {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        unsigned short columns = 80;
    };
    TerminalRun(const Program& program, const std::string& dir);
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // Reads until `needle` has appeared `count` times in all that was read;
    // false on timeout.
    bool waitFor(const std::string& needle, std::size_t count = 1, int timeoutMs = 20000);
    void type(const std::string& text);
    bool running();
    // Reads everything up to the child's end and returns its exit code.
    int finish(int timeoutMs = 120000);
    const std::string& screen() const { return seen_; }
    // What came through the standard output pipe (TerminalSetup::Output::pipe).
    const std::string& output() const { return piped_; }
    // The tool's process (below the waiting parent with `asJob`).
    int toolPid() const;
    // Whether the terminal echoes typed text at this moment.
    bool echoing() const;
    // Holds the terminal open from here on, so that lines typed and never
    // read stay to be seen when the tool has ended.
    void holdTerminal();
    // The typed lines nobody has read (needs holdTerminal).
    std::string untakenInput();

private:
    void start(std::vector<std::string> all, const TerminalSetup& setup, const std::string& dir, unsigned short columns);
    bool readSome(int timeoutMs);
    int master_ = -1;
    int pipe_ = -1;  // the reading end of the standard output pipe
    int pid_ = -1;
    int status_ = -1;
    int held_ = -1;
    std::string seen_;
    std::string piped_;
};

std::string toolPath();

// The kernel's view of a task, for the waits no event tells the end of:
// until task `task` ("1234", or "self/task/1234" for a thread of this
// process) waits inside system call `call` (SYS_read, with `fd` as its
// first argument when one is named); until process `pid` is stopped. False
// when a hung run is given up.
bool waitUntilInCall(const std::string& task, long call, int fd = -1);
bool waitUntilStopped(int pid);

class ScratchDir;
// A copy of the binary in `dir`, for a run as another user, who may not reach
// the build tree (a checkout under a folder only root may enter).
std::string toolCopyIn(const ScratchDir& dir);
// A copy of the tool in `bin`, which another user may enter (the build tree
// may lie under a folder only root may enter: a clone in /root); "" where
// the scratch folders themselves are closed to others.
std::string toolForOthers(const ScratchDir& bin);

}  // namespace kavex::testing
