// The program's standard output stream: text is collected and handed to
// descriptor 1, at once when it is a terminal, otherwise in large writes.
// A failed write throws the runtime stop; an interrupt that comes while a
// write waits throws the interrupt.
#pragma once

#include <string_view>

namespace kavex::console {

void writeText(std::string_view text);
// The text and a line end (carriage return, line feed).
void writeLine(std::string_view text = {});
void flushOutput();
// A line end when the last text written did not end a line, so that what
// follows (a stop message after a progress line) starts on a line of its own.
void endOpenLine();
// Makes the stream decide afresh whether descriptor 1 is a terminal (after
// descriptor 1 was pointed elsewhere).
void reopenOutput();

}  // namespace kavex::console
