#include "run/command_line.h"

#include <cstring>

#include "console/output.h"
#include "console/text.h"

namespace kavex {

namespace {
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

std::vector<std::string> parametersOf(int argc, char** argv) {
    std::vector<std::string> parameters;
    for (int i = 1; i < argc; ++i) parameters.push_back(console::cutToCharacters(argv[i], 255));
    return parameters;
}

ParseOutcome parseCommandLine(std::span<const std::string> parameters, RunSettings& settings, ChainBlock& chain) {
    const std::string first = parameters.empty() ? std::string() : parameters[0];
    if (first == "/?" || first == "-?" || first == "?" || first == "i") return {ParseResult::information, {}};
    if (first != "e" && first != "d") return {ParseResult::usage, {}};
    settings.command = first[0];
    settings.keyText.clear();

    for (const std::string& parameter : parameters.subspan(1)) {
        if (startsWith(parameter, "-k:")) {
            settings.keyText = parameter.substr(3);
        } else if (parameter == "-286") {
            settings.processorClass = 286;
        } else if (parameter == "-386") {
            settings.processorClass = 386;
        } else if (parameter == "-486") {
            settings.processorClass = 486;
        } else if (parameter == "-cbc") {
            chain.cbc = true;
        } else if (startsWith(parameter, "-cbc:")) {
            chain.cbc = true;
            console::writeText("CBC-Key: ");
            const unsigned bits = convertKeyText(console::toCodePage437(parameter.substr(5)), chain.value.data(), 7);
            console::writeLine(std::to_string(bits) + " bits.");
        } else if (startsWith(parameter, "-drive:") && parameter.size() == 8) {
            const char letter = parameter[7];
            settings.driveLetter = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
        } else if (!startsWith(parameter, "-") && settings.sourceName.empty()) {
            settings.sourceName = console::cutToCharacters(parameter, 79);
        } else if (!startsWith(parameter, "-") && settings.destinationName.empty()) {
            settings.destinationName = console::cutToCharacters(parameter, 79);
        } else {
            // A switch that no rule knows, or a third name.
            return {ParseResult::invalidParameter, parameter};
        }
    }
    if (settings.driveLetter == 0 && settings.destinationName.empty()) return {ParseResult::missingNames, {}};
    return {ParseResult::proceed, {}};
}

void hideKeyArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (std::string_view prefix : {"-k:", "-cbc:"}) {
            if (std::strncmp(argv[i], prefix.data(), prefix.size()) == 0) {
                char* value = argv[i] + prefix.size();
                std::memset(value, 'x', std::strlen(value));
            }
        }
    }
}

}  // namespace kavex
