/*
 * Picks the path of the mtools configuration file and reads one drive letter's settings out of
 * such a file's text. The text is cut into words first, and line ends are lost there, so a drive's
 * section runs from its `drive x:` to the next `drive` and its name, however many lines that
 * takes. One pass gathers the settings, and the status is settled after it. The file itself is not
 * opened here; the caller passes its text.
 */
#include "drive/drive_config.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace kavex {

namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
// be, hence the cast first.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Words separated by blanks; a double-quoted part may hold blanks and loses
// its quotes; '#' outside quotes starts a comment up to the line end.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string word;
        // Quotes may open in the middle of a word: file="/a b" gives the one word file=/a b. An
        // unclosed quote runs to the end of the text.
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '#') {
            if (text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') word += text[i++];
                if (i < text.size()) ++i;
            } else {
                word += text[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

bool isGlobalSetting(const std::string& word) {
    return word.size() > 7 && equalsIgnoringCase(std::string_view(word).substr(0, 7), "mtools_");
}

}  // namespace

DriveLine findDriveLine(std::string_view config, char letter) {
    const std::vector<std::string> words = wordsOf(config);
    DriveLine line;
    int sections = 0;
    bool inSection = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (equalsIgnoringCase(word, "drive") && i + 1 < words.size()) {
            const std::string& name = words[++i];
            // Any other name, malformed ones included, ends the section being read.
            inSection = name.size() == 2 && name[1] == ':' && lower(name[0]) == lower(letter);
            if (inSection) ++sections;
            continue;
        }
        if (!inSection || isGlobalSetting(word)) continue;
        const auto value = [&](std::string_view key, std::uint64_t& number) {
            if (word.size() <= key.size() || !equalsIgnoringCase(std::string_view(word).substr(0, key.size()), key))
                return false;
            // A decimal number, as mtools writes it in its examples.
            std::uint64_t v = 0;
            for (const char c : std::string_view(word).substr(key.size())) {
                // Checked before the multiplication, so that v * 10 + 9 still fits in 64 bits.
                // `number` is set only once every character has passed.
                if (c < '0' || c > '9' || v > (~std::uint64_t{0} - 9) / 10) return false;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            number = v;
            return true;
        };
        std::uint64_t number = 0;
        if (word.size() > 5 && equalsIgnoringCase(std::string_view(word).substr(0, 5), "file=")) {
            line.file = word.substr(5);
        } else if (value("offset=", number) && line.partition == 0) {
            line.offset = number;
        } else if (value("partition=", number) && number >= 1 && number <= 4 && line.offset == 0) {
            line.partition = static_cast<int>(number);
        } else if (line.option.empty()) {
            // Also reached by settings refused above: an empty file=, partition=5, or partition=1
            // after offset=512.
            line.option = word;
        }
    }
    using Status = DriveLine::Status;
    // The order decides what is reported: an unsupported option hides a missing file.
    if (sections == 0)
        line.status = Status::noDriveLine;
    else if (sections > 1)
        line.status = Status::definedTwice;  // mtools would try them in turn
    else if (!line.option.empty())
        line.status = Status::unsupportedOption;
    else if (line.file.empty())
        line.status = Status::noFile;
    else
        line.status = Status::found;
    return line;
}

std::string driveConfigPath() {
    // A path named here is returned even if no such file exists, while ~/.mtoolsrc must exist to
    // be chosen. An empty variable counts as unset.
    if (const char* named = std::getenv("MTOOLSRC"); named != nullptr && *named != '\0') return named;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        std::string own = std::string(home) + "/.mtoolsrc";
        if (platform::fileExists(own)) return own;
    }
    return "/etc/mtools.conf";
}

}  // namespace kavex
