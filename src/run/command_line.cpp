#include "run/command_line.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "console/text.h"
#include "platform/secret_memory.h"

namespace kavex {

namespace {
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
// A file name: anything but a switch; "-" alone is standard input or output.
bool isName(const std::string& parameter) { return parameter == "-" || !startsWith(parameter, "-"); }
// The switches whose values are keys.
constexpr std::string_view keySwitches[] = {"-k:", "-cbc:"};
}  // namespace

std::string destinationOf(std::span<const std::string> words) {
    if (words.empty() || (words[0] != "e" && words[0] != "d")) return {};
    int names = 0;
    for (const std::string& parameter : words.subspan(1)) {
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

Parameters parametersOf(int argc, char** argv) {
    Parameters parameters;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        const auto key = std::find_if(std::begin(keySwitches), std::end(keySwitches),
                                      [&](std::string_view prefix) { return word.starts_with(prefix); });
        if (key == std::end(keySwitches)) {
            parameters.words.emplace_back(word);
        } else {
            parameters.words.emplace_back(*key);
            parameters.keys.emplace_back(word.substr(key->size()));
        }
    }
    return parameters;
}

ParseOutcome parseCommandLine(const Parameters& parameters, RunSettings& settings, ChainBlock& chain) {
    const std::span<const std::string> words = parameters.words;
    const std::string first = words.empty() ? std::string() : words[0];
    ParseOutcome outcome;
    if (first == "/?" || first == "-?" || first == "?" || first == "i") outcome.result = ParseResult::information;
    else if (first != "e" && first != "d") outcome.result = ParseResult::usage;
    if (outcome.result != ParseResult::proceed) return outcome;
    settings.command = first[0];
    settings.keyText.clear();

    std::size_t key = 0;  // the next of parameters.keys
    for (const std::string& parameter : words.subspan(1)) {
        if (parameter == keySwitches[0]) {
            settings.keyText = parameters.keys[key++];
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
        } else if (parameter == keySwitches[1]) {
            outcome.startValueBits.push_back(takeStartValue(parameters.keys[key++], chain));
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
        for (std::string_view prefix : keySwitches) {
            if (std::strncmp(argv[i], prefix.data(), prefix.size()) == 0) {
                char* value = argv[i] + prefix.size();
                std::memset(value, 'x', std::strlen(value));
            }
        }
    }
}

}  // namespace kavex
