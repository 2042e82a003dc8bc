// The console: the terminal and the standard descriptors, and what the
// user types.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/secret_memory.h"

namespace kavex::platform {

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

// Standard error closed by the caller (2>&-): the null device takes its
// place, so that texts are dropped, and no file the run opens later can
// take the number and receive them.
void fillClosedStandardError();

}  // namespace kavex::platform
