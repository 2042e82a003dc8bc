// The command line: the command or information word, then switches and up to
// two names in any order, into the run's RunSettings.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "platform/secret_memory.h"

namespace kavex {

struct RunSettings {
    char command = 0;            // 'e' or 'd'
    platform::SecretText keyText;  // as given (UTF-8); empty: ask for it
    std::string keyFile;         // -kfile: the key text is its first line
    std::string chainFile;       // -cbcfile: the start value's text is its first line
    std::string sourceName;      // whole, as the shell handed it over
    std::string destinationName; // likewise
    std::string driveLetter;     // one character, upper-cased; empty: no drive
    ProcessorClass processorClass = 0;  // 0: not forced
    bool force = false;          // -force: restored data that looks wrong replaces a file all the same
};

enum class ParseResult {
    proceed,
    information,      // an information word came first
    usage,            // no command, or not "e" or "d"
    invalidParameter, // `offending` holds it
    missingNames,
};

struct ParseOutcome {
    ParseResult result = ParseResult::proceed;
    std::string offending;
    // The key bits of each "-cbc:<key>" read, in order, for its "CBC-Key:"
    // line: parsing itself writes nothing.
    std::vector<unsigned> startValueBits;
};

// The parameters after the program name. The values of "-k:" and "-cbc:"
// go straight from the arguments into `keys`, in their order; their words
// keep the switch alone ("-k:", "-cbc:"), so that no string ever holds a key.
struct Parameters {
    std::vector<std::string> words;
    std::vector<platform::SecretText> keys;
};
Parameters parametersOf(int argc, char** argv);

// The destination name of a file run, read ahead of the run (before any
// text is written); "" when there is none or the run is a drive run.
std::string destinationOf(std::span<const std::string> words);

// The chain block from a start value's text (UTF-8, as given), in CBC mode;
// the key bits it held.
unsigned takeStartValue(std::string_view text, ChainBlock& chain);

// Fills `settings` and, for "-cbc" and "-cbc:<key>", the chain block.
ParseOutcome parseCommandLine(const Parameters& parameters, RunSettings& settings, ChainBlock& chain);

// Overwrites the values of "-k:" and "-cbc:" in the argument memory, so that
// the process list does not show the keys.
void hideKeyArguments(int argc, char** argv);

}  // namespace kavex
