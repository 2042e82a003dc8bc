#include "run/command_line.h"

#include <cstring>

#include "console/text.h"

namespace kavex {

namespace {
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
// A file name: anything but a switch; "-" alone is standard input or output.
bool isName(const std::string& parameter) { return parameter == "-" || !startsWith(parameter, "-"); }
}  // namespace

std::string destinationOf(std::span<const std::string> parameters) {
    if (parameters.empty() || (parameters[0] != "e" && parameters[0] != "d")) return {};
    int names = 0;
    for (const std::string& parameter : parameters.subspan(1)) {
        if (startsWith(parameter, "-drive:")) return {};
        if (isName(parameter) && ++names == 2) return parameter;
    }
    return {};
}

unsigned takeStartValue(std::string_view text, ChainBlock& chain) {
    chain.cbc = true;
    platform::SecretText start;
    console::toCodePage437(text, start);
    return convertKeyText(start, chain.value.data(), 7);
}

std::vector<std::string> parametersOf(int argc, char** argv) {
    std::vector<std::string> parameters;
    // Room for all first: a short key is held inside its string, and a
    // list that grew would leave a copy of it in the memory it gave back.
    parameters.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) parameters.emplace_back(argv[i]);
    return parameters;
}

ParseOutcome parseCommandLine(std::span<const std::string> parameters, RunSettings& settings, ChainBlock& chain) {
    const std::string first = parameters.empty() ? std::string() : parameters[0];
    ParseOutcome outcome;
    if (first == "/?" || first == "-?" || first == "?" || first == "i") outcome.result = ParseResult::information;
    else if (first != "e" && first != "d") outcome.result = ParseResult::usage;
    if (outcome.result != ParseResult::proceed) return outcome;
    settings.command = first[0];
    settings.keyText.clear();

    for (const std::string& parameter : parameters.subspan(1)) {
        if (startsWith(parameter, "-k:")) {
            settings.keyText.assign(std::string_view(parameter).substr(3));
        } else if (startsWith(parameter, "-kfile:") && parameter.size() > 7) {
            settings.keyFile = parameter.substr(7);
        } else if (startsWith(parameter, "-cbcfile:") && parameter.size() > 9) {
            chain.cbc = true;
            settings.chainFile = parameter.substr(9);
        } else if (parameter == "-286") {
            settings.processorClass = 286;
        } else if (parameter == "-386") {
            settings.processorClass = 386;
        } else if (parameter == "-486") {
            settings.processorClass = 486;
        } else if (parameter == "-force") {
            settings.force = true;
        } else if (parameter == "-cbc") {
            chain.cbc = true;
        } else if (startsWith(parameter, "-cbc:")) {
            outcome.startValueBits.push_back(takeStartValue(std::string_view(parameter).substr(5), chain));
        } else if (startsWith(parameter, "-drive:") && console::characterCount(parameter) == 8) {
            // One character, as the user sees it: a letter with an accent is one too.
            std::string letter = parameter.substr(7);
            if (letter.size() == 1 && letter[0] >= 'a' && letter[0] <= 'z') letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
            settings.driveLetter = letter;
        } else if (isName(parameter) && settings.sourceName.empty()) {
            settings.sourceName = parameter;
        } else if (isName(parameter) && settings.destinationName.empty()) {
            settings.destinationName = parameter;
        } else {
            // A switch that no rule knows, or a third name.
            outcome.result = ParseResult::invalidParameter;
            outcome.offending = parameter;
            return outcome;
        }
    }
    if (settings.driveLetter.empty() && settings.destinationName.empty()) outcome.result = ParseResult::missingNames;
    return outcome;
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
