// Console helpers beside the ordinary output stream: text straight to the
// terminal past any redirection, the page pause, reading a line of input, the
// routing of standard output and the cursor column of the progress line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_memory.h"

namespace kavex::console {

void writeDirect(std::string_view text);
void writeDirectNewLine();

// A line end on standard output, "<ENTER> drücken" on the terminal, then one
// line of standard input is read and thrown away.
void waitForEnter();

// One line of standard input, cut to its first 255 characters; a failed read
// is a runtime stop, an interrupt meanwhile the interrupt.
std::string readLine();
// The same, or nothing at the end of the input when no line was there.
std::optional<std::string> readLineOrEnd();

// `prompt` straight to the terminal, then a line as readLineOrEnd reads it
// from standard input (or `input`); a terminal there does not echo it.
std::optional<platform::SecretText> askSecret(std::string_view prompt, int input = 0);

// Standard output goes where standard error goes from here on.
void routeOutputToErrorStream();

// Places the terminal cursor at `column` of the row it stands on.
void setCursorColumn(std::uint8_t column);

}  // namespace kavex::console
