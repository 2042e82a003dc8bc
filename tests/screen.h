// What a terminal shows of a program's output: enough of a terminal to read
// the progress line back from the bytes it wrote.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavex::testing {

struct Screen {
    std::vector<std::string> rows;  // each without the blanks at its end
    bool wrapped = false;           // a character went past the last column
    std::string unknownCodes;       // escape sequences this screen does not take
    // The row the cursor stood on each time a carriage return came, and at
    // the end: every state a reader saw of a line rewritten in place.
    std::vector<std::string> states;
};

// `output` on a screen of `columns` columns: printable characters (a UTF-8
// sequence one column), carriage return, line feed (down one row, column
// kept, as a terminal without output translation), ESC [ n C (cursor
// forward) and ESC [ K (erase to the end of the row). A character past the
// last column wraps to the next row, as terminals do.
Screen showOnScreen(const std::string& output, std::size_t columns);

}  // namespace kavex::testing
