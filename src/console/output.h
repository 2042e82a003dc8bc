// The program's standard output stream: text is collected and handed to
// descriptor 1, at once when it is a terminal, otherwise in large writes.
// A failed write is a runtime stop.
#pragma once

#include <string_view>

namespace kavex::console {

void writeText(std::string_view text);
// The text and a line end (carriage return, line feed).
void writeLine(std::string_view text = {});
void flushOutput();
// After a failed write: drops what could not be written, so that the stop
// message can still be tried.
void discardFailedOutput();
// Makes the stream decide afresh whether descriptor 1 is a terminal (after
// descriptor 1 was pointed elsewhere).
void reopenOutput();

}  // namespace kavex::console
