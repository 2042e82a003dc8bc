#include "screen.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kavex::testing {

namespace {

// A row as cells of one character each (UTF-8), blank where none was written.
using Row = std::vector<std::string>;

std::string textOf(const Row& row) {
    std::string text;
    for (const std::string& cell : row) text += cell;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

Screen showOnScreen(const std::string& output, std::size_t columns) {
    std::vector<Row> rows(1, Row(columns, " "));
    std::size_t row = 0;
    std::size_t column = 0;
    Screen screen;
    const auto down = [&] {
        if (++row == rows.size()) rows.emplace_back(columns, " ");
    };
    for (std::size_t i = 0; i < output.size();) {
        const unsigned char c = static_cast<unsigned char>(output[i]);
        if (c == '\r') {
            screen.states.push_back(textOf(rows[row]));
            column = 0;
            ++i;
        } else if (c == '\n') {
            down();
            ++i;
        } else if (c == 0x1B) {
            std::size_t end = i + 1;
            const bool csi = end < output.size() && output[end] == '[';
            std::size_t count = 0;
            bool counted = false;
            if (csi) {
                for (++end; end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])); ++end) {
                    count = count * 10 + static_cast<std::size_t>(output[end] - '0');
                    counted = true;
                }
            }
            const char final = end < output.size() ? output[end] : '\0';
            const std::string_view code = std::string_view(output).substr(i, end + 1 - i);
            if (csi && final == 'C') {
                column = std::min(column + (counted ? count : 1), columns - 1);  // it stops at the margin
            } else if (csi && final == 'K' && !counted) {
                for (std::size_t k = column; k < columns; ++k) rows[row][k].assign(1, ' ');
            } else {
                screen.unknownCodes += code;
            }
            i = end + 1;
        } else {
            std::size_t length = 1;
            if (c >= 0xC0) length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (column == columns) {
                screen.wrapped = true;
                column = 0;
                down();
            }
            length = std::min(length, output.size() - i);
            rows[row][column++] = std::string(output.data() + i, length);
            i += length;
        }
    }
    screen.states.push_back(textOf(rows[row]));
    for (const Row& r : rows) screen.rows.push_back(textOf(r));
    return screen;
}

}  // namespace kavex::testing
