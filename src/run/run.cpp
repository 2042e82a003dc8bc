#include "run/run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "console/console.h"
#include "console/information.h"
#include "console/output.h"
#include "console/text.h"
#include "drive/drive_drivers.h"
#include "file/container.h"
#include "file/file_drivers.h"
#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/secret_memory.h"
#include "platform/signals.h"
#include "platform/stop.h"
#include "platform/terminal.h"
#include "run/command_line.h"
#include "search/search_command.h"

namespace kavex {

namespace {

const std::string_view usageLines[] = {
    "",
    "Usage:",
    "KAVEX <command> [<-sw>...<-sw>] [<sourcefile> <destinationfile>]",
    "commands:",
    " e : encrypt (verschlüsseln) | d : decrypt (entschlüsseln) | i : Information",
    "switches:",
    " -k:<key> : use <key> as keyword (up to 16 letters)",
    " -286     : use 80186/80286 Code",
    " -386     : use 80386 Code",
    " -486     : use 80486 Code",
    " -cbc     : use Cipher Block Chaining without a second key",
    " -cbc:<key> : use CBC with given key as first block",
    " -drive:<DriveLetter> : encrypt/decrypt whole drive (be carefull!)",
    "",
    " if no -k switch given: you are asked for key",
    " if no CPU switch given: program autodectects CPU",
    " also: -kfile:<file> -cbcfile:<file> (key, start value: the file's first line),",
    "       - (standard input or output), -force (a decryption that looks wrong",
    "       replaces a file all the same), --help, --version; the manual: man kavex",
    " s -mask:<m>|-len:<a>-<b>|-words:<file> <container> : search your own key",
    "",
    "MIT License: free to use, copy, change and pass on; see the LICENSE file.",
    "No warranty of any kind: you use this program entirely at your own risk.",
};

// Clears memory that held key material when the scope ends, however it ends.
struct WipeOnExit {
    WipeOnExit(void* d, std::size_t n) : data(d), size(n) {}
    void* data;
    std::size_t size;
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { platform::wipe(data, size); }
};

// The version, and the engine that runs on this processor: the one that
// passed its check, and the features it rests on.
int showVersion() {
    console::writeLine(signature);
    std::vector<const Engine*> failed;
    const Engine& engine = fastestEngine(&failed);
    warnOfEngines(failed, engine);
    std::string features;
    if (platform::hasAvx512()) features += " AVX-512F AVX-512BW";
    if (platform::hasAvx2()) features += " AVX2";
    const std::string name = engine.name;
    const std::string uses = name == "avx512"       ? "AVX-512F and AVX-512BW"
                             : name == "avx2"       ? "AVX2"
                             : name == "bitslice64" ? "64-bit words"
                                                    : "no vector instructions";
    console::writeLine("engine: " + name + " (it passed its known-answer check on this processor), using " + uses);
    console::writeLine("processor features:" + (features.empty() ? std::string(" none of AVX2 or AVX-512") : features));
    return 0;
}

// The usage text on standard output; the run then ends with exit code 1.
int showUsage() {
    for (std::string_view line : usageLines) console::writeLine(line);
    return 1;
}

int refuse(std::string_view message) {
    console::writeLine(message);
    return showUsage();
}

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Standard output and error as the program was started, and the
// destination named on the command line as it was then: every check about
// the destination asks these, never descriptor 1 once the routing pointed it
// at standard error (a terminal, where the data goes to a pipe), nor a name
// such as /dev/stdout, which would then lead to standard error.
struct OwnOutput {
    bool known[2] = {false, false};
    bool terminal[2] = {false, false};
    platform::FileStatus status[2];
    explicit OwnOutput(const std::string& destination) : destinationName_(destination) {
        for (int fd = 1; fd <= 2; ++fd) {
            known[fd - 1] = platform::statusOf(fd, status[fd - 1]) == 0;
            terminal[fd - 1] = platform::isTerminal(fd);
        }
        destinationKnown_ = !destination.empty() && platform::statusOfName(destination, destination_) == 0;
    }
    // The destination is the program's standard output, to carry the data:
    // "-", or a name of the same file or pipe (not the null device, which
    // loses nothing either way, nor a terminal).
    bool isStandardOutput(const std::string& name) const {
        if (name == "-") return true;
        platform::FileStatus target;
        return known[0] && resolve(name, target) && !platform::isNullDevice(target) && !terminal[0] &&
               sameFile(target, status[0]);
    }
    // The destination is a terminal: "-" or any name of standard output or
    // error that is one, or the terminal by its general name.
    bool isTerminal(const std::string& name) const {
        if (name == "-") return terminal[0];
        platform::FileStatus target;
        if (!resolve(name, target) || !target.characterDevice) return false;
        if (platform::isControllingTerminalDevice(target)) return true;
        for (int i = 0; i < 2; ++i)
            if (known[i] && sameFile(target, status[i]) && terminal[i]) return true;
        return false;
    }
    // The destination would write into the program's own output: the same
    // file, pipe or terminal, or the terminal by its general name. The null
    // device loses nothing and may be both.
    bool isDestination(const std::string& name) const {
        platform::FileStatus target;
        if (!resolve(name, target) || platform::isNullDevice(target)) return false;
        for (int i = 0; i < 2; ++i) {
            if (known[i] && sameFile(target, status[i])) return true;
            if (platform::isControllingTerminalDevice(target) && terminal[i]) return true;
        }
        return false;
    }
    // What a destination name leads to: as at the start for the name given
    // then.
    bool resolve(const std::string& name, platform::FileStatus& target) const {
        if (name != destinationName_) return platform::statusOfName(name, target) == 0;
        target = destination_;
        return destinationKnown_;
    }

private:
    std::string destinationName_;
    bool destinationKnown_ = false;
    platform::FileStatus destination_;
};

}  // namespace

// An engine that failed its check is left out; the user is told which, so
// that it can be reported.
void warnOfEngines(const std::vector<const Engine*>& failed, const Engine& used) {
    for (const Engine* engine : failed) {
        const std::string line = "kavex: the " + std::string(engine->name) +
                                 " engine failed its check on this processor and is not used (the " + used.name +
                                 " engine is); please report it\r\n";
        (void)platform::writeAll(2, line.data(), line.size());  // a warning; the run goes on regardless
    }
}

namespace {

// The processor class and with it the engine: a detected processor gets the
// fastest engine, a forced class the reference form of that class, so that
// each form stays reachable. nullptr when the class is not supported.
const Engine* settleProcessor(RunSettings& settings) {
    const Engine* engine = nullptr;
    if (settings.processorClass == 0) {
        settings.processorClass = detectProcessor();
        console::writeLine("80" + std::to_string(settings.processorClass) + "-Processor detected.");
        std::vector<const Engine*> failed;
        engine = &fastestEngine(&failed);
        warnOfEngines(failed, *engine);
    }
    if (settings.processorClass < 186) return nullptr;
    return engine != nullptr ? engine : &referenceEngine(settings.processorClass);
}

// The source is what the data will be written to, by any name: standard
// input and output the same file, or a source that standard output (as it
// was started) or the named destination is.
bool sourceIsDestination(const RunSettings& settings, const OwnOutput& ownOutput, int dataOutput) {
    platform::FileStatus source;
    platform::FileStatus destination;
    const bool sourceKnown = settings.sourceName == "-" ? platform::statusOf(0, source) == 0
                                                        : platform::statusOfName(settings.sourceName, source) == 0;
    bool destinationKnown = false;
    if (dataOutput >= 0) {
        destinationKnown = ownOutput.known[0];
        destination = ownOutput.status[0];
    } else {
        destinationKnown = ownOutput.resolve(settings.destinationName, destination);
    }
    // Pipes and devices other than disks are never one file read and written.
    return sourceKnown && destinationKnown && (source.regular || source.blockDevice) && sameFile(source, destination);
}

int runFiles(const RunSettings& settings, const CipherContext& cipher, const ChainBlock& chain,
             const OwnOutput& ownOutput, int dataOutput) {
    // Binary data never goes to a terminal. Standard output carrying the
    // data is a terminal only as it was started.
    if (dataOutput >= 0 ? ownOutput.terminal[0] : ownOutput.isTerminal(settings.destinationName))
        return refuse("error: the destination is a terminal; redirect the data to a file or a pipe");
    if (sourceIsDestination(settings, ownOutput, dataOutput))
        return refuse("error: source and destination are the same file");
    // As cp: a link to nothing is no file to replace, and writing through it
    // would create a file where the link points.
    if (dataOutput < 0 && platform::isDanglingLink(settings.destinationName))
        return refuse("error: the destination '" + console::shownName(settings.destinationName) +
                      "' is a symbolic link to nothing; not writing through it");
    if (dataOutput < 0 && ownOutput.isDestination(settings.destinationName))
        return refuse("error: the destination is the program's own output");
    try {
        const FileEnding ending =
            settings.command == 'e'
                ? encryptFile(cipher, chain, settings.sourceName, settings.destinationName, {}, dataOutput)
                : decryptFile(cipher, chain, settings.sourceName, settings.destinationName, {}, dataOutput,
                              settings.force);
        return ending == FileEnding::notAContainer ? 1 : ending == FileEnding::kept ? keptFileExitCode : 0;
    } catch (Stop& stop) {
        // An interrupt says what it left, as a drive run's stop does.
        if (stop.kind == Stop::Kind::interrupt && stop.note.empty())
            stop.note = dataOutput >= 0 ? "Interrupted: the data on standard output is incomplete."
                                        : "Interrupted: '" + settings.destinationName +
                                              "' was not written; a file of that name stays as it was.";
        throw;
    }
}

// Standard input carries the data: "-" as the source, or the source file
// itself on it. It then never gives the key.
bool dataOnStandardInput(const RunSettings& settings) {
    platform::FileStatus in;
    platform::FileStatus source;
    return settings.driveLetter.empty() &&
           (settings.sourceName == "-" ||
            (platform::statusOf(0, in) == 0 && platform::statusOfName(settings.sourceName, source) == 0 &&
             sameFile(in, source)));
}

// The most a key file's first line may hold: 255 characters of up to three
// bytes each in UTF-8 (code page 437's glyphs), and room to spare.
constexpr std::size_t keyLineLimit = 1024;

// A key or start-value text from the first line of a file; nothing (and
// the message written) when it cannot be had. Where standard input carries
// the data, a name that opens it (/dev/stdin, /dev/fd/0, a FIFO it was
// opened from) is refused before anything is read.
std::optional<platform::SecretText> keyTextFromFile(const std::string& name, bool dataIn) {
    platform::SecretText line;
    bool found = false;
    if (const int err = platform::readFirstLine(name, line, found, keyLineLimit, dataIn ? 0 : -1); err != 0) {
        // A pipe or FIFO whose writer keeps it waiting.
        if (err == EINTR) throw Stop::interrupt();
        if (err == platform::lineFromExcluded)
            refuse("error: the key file '" + console::shownName(name) + "' is standard input, which carries the data");
        else if (err == platform::lineTooLong)
            refuse("error: the key file '" + console::shownName(name) + "' has a first line of more than " +
                   std::to_string(keyLineLimit) + " bytes");
        else
            refuse("error: the key file '" + console::shownName(name) + "' cannot be read (" +
                   platform::errorText(err) + ")");
        return std::nullopt;
    }
    // An empty first line would be a key of no bits, as an empty file would.
    if (!found || line.empty()) {
        refuse("error: the key file '" + console::shownName(name) + "' holds no line");
        return std::nullopt;
    }
    return line;
}

int runDriveBranch(const RunSettings& settings, const CipherContext& cipher, const ChainBlock& chain) {
    const Direction direction = settings.command == 'e' ? Direction::encryption : Direction::decryption;
    std::unique_ptr<Drive> drive;
    DriveCheck check;
    switch (confirmDriveRun(settings.driveLetter, direction, cipher, chain, drive, check)) {
        case DriveDecision::unusable: return 1;
        case DriveDecision::declined: return 0;
        case DriveDecision::proceed: break;
    }
    runDrive(*drive, cipher, chain, direction, check);
    return 0;
}

// The words that need no key: help (-h, or --help anywhere on the line, as
// users type it) and the version. An exit code when one was asked.
std::optional<int> answerWithoutKey(const std::vector<std::string>& parameters) {
    const auto asked = [&](std::string_view word) {
        return std::find(parameters.begin(), parameters.end(), word) != parameters.end();
    };
    if (asked("--help") || asked("-h")) {
        showUsage();
        return 0;
    }
    if (!parameters.empty() && parameters[0] == "--version") return showVersion();
    return std::nullopt;
}

// Standard output as it was started, kept for the data (or the key found)
// alone: every text goes to standard error from here.
int setStandardOutputAside() {
    const int kept = platform::duplicateDescriptor(1);
    if (kept < 0) throw Stop::error(platform::dosErrorCode(errno), "duplicate standard output");
    console::routeOutputToErrorStream();
    return kept;
}

// Standard output carrying the data: every text goes to standard error
// from the first, and the data to the output as it was started (its names
// resolved before any descriptor moved). The data's descriptor, or -1.
int routeOutput(const std::vector<std::string>& parameters, const OwnOutput& ownOutput) {
    const std::string destination = destinationOf(parameters);
    if (destination.empty() || !ownOutput.isStandardOutput(destination)) return -1;
    return setStandardOutputAside();
}

void writeStartValueBits(unsigned bits) { console::writeLine("CBC-Key: " + std::to_string(bits) + " bits."); }

// The settings from the command line and the start-value file; an exit
// code where the run ends there. The key texts live on in the parameters
// only as long as they are needed.
std::optional<int> settle(Parameters& parameters, RunSettings& settings, ChainBlock& chain) {
    const ParseOutcome outcome = parseCommandLine(parameters, settings, chain);
    parameters.keys.clear();
    for (const unsigned bits : outcome.startValueBits) writeStartValueBits(bits);
    switch (outcome.result) {
        case ParseResult::information:
            console::showInformation();
            return showUsage();
        case ParseResult::usage: return showUsage();
        case ParseResult::invalidParameter:
            return refuse("invalide parameter: " + console::shownName(outcome.offending));
        case ParseResult::missingNames: return refuse("error: missing filenames");
        case ParseResult::proceed: break;
    }
    if (!settings.chainFile.empty()) {
        const std::optional<platform::SecretText> text =
            keyTextFromFile(settings.chainFile, dataOnStandardInput(settings));
        if (!text) return 1;
        writeStartValueBits(takeStartValue(*text, chain));
    }
    return std::nullopt;
}

// The key typed: on the terminal where standard input carries the data,
// twice for an encryption on a terminal (one mistyped key would make a
// container or drive unrecoverable). An exit code where there is none.
std::optional<int> askKey(RunSettings& settings) {
    const bool dataIn = dataOnStandardInput(settings);
    platform::Descriptor terminal;
    if (dataIn) {
        terminal = platform::openTerminalInput();
        if (!terminal.valid())
            return refuse("error: standard input carries the data; give the key with -k: or -kfile:");
    }
    const int input = dataIn ? terminal.get() : 0;
    // A mistyped repetition is asked for again, the key with it: which of
    // the two was mistyped cannot be told.
    constexpr int tries = 3;
    for (int attempt = 1;; ++attempt) {
        std::optional<platform::SecretText> typed = console::askSecret("Please input key: ", input);
        if (!typed) return refuse("error: no key given");
        if (settings.command != 'e' || !platform::isTerminal(input)) {
            settings.keyText = std::move(*typed);
            return std::nullopt;
        }
        std::optional<platform::SecretText> again = console::askSecret("Please repeat key: ", input);
        const bool ended = !again;
        const bool differ = ended || *again != *typed;
        again.reset();
        if (!differ) {
            settings.keyText = std::move(*typed);
            return std::nullopt;
        }
        typed.reset();
        // The end of input at the repetition ends the run too.
        if (ended || attempt == tries) return refuse("error: the keys differ");
        console::writeLine("The keys differ; type the key again.");
    }
}

// The key block, from the key file, the command line or the keyboard; the
// key text is not kept past it. An exit code where there is no key.
std::optional<int> settleKey(RunSettings& settings, KeyBlock& keyBlock) {
    if (!settings.keyFile.empty()) {
        std::optional<platform::SecretText> text = keyTextFromFile(settings.keyFile, dataOnStandardInput(settings));
        if (!text) return 1;
        settings.keyText = std::move(*text);
    }
    if (settings.keyText.empty() && settings.keyFile.empty())
        if (const std::optional<int> refused = askKey(settings)) return refused;
    console::writeText("DES-Key: ");
    unsigned bits = 0;
    {
        platform::SecretText key;
        console::toCodePage437(settings.keyText, key);
        bits = convertKeyText(key, keyBlock.data(), 7);
    }
    settings.keyText.clear();
    console::writeLine(std::to_string(bits) + " bits.");
    // A key of 42 bits or fewer (12 characters give 39, 13 give 43) is found
    // by trying them all, in minutes to an hour on one machine. Said where
    // a key is chosen, at an encryption.
    if (const unsigned effective = effectiveKeyBits(bits / 4); settings.command == 'e' && effective <= 42)
        console::writeLine("Weak key: " + std::to_string(effective) +
                           " effective bits; one machine can try every such key in minutes.");
    return std::nullopt;
}

// Everything from the banner to the branch, step by step: the words that
// need no key, the routing of the texts, the settings, the engine, the key,
// the run. A stop escapes as the exception.
__attribute__((noinline)) int run(Parameters& parameters) {
    const OwnOutput ownOutput(destinationOf(parameters.words));
    if (const std::optional<int> answered = answerWithoutKey(parameters.words)) return *answered;
    if (!parameters.words.empty() && parameters.words[0] == "s") {
        // Standard output carries the key alone: every text, a runtime
        // error's too, goes to standard error.
        const platform::Descriptor keyOutput(setStandardOutputAside());
        return search::runSearchCommand(parameters.words, parameters.keys, keyOutput.get());
    }
    const int dataOutput = routeOutput(parameters.words, ownOutput);

    console::writeLine(std::string(signature) + " - Data Encryption & Decryption");
    console::writeLine("64-bit block cipher in ECB and CBC mode, for files and whole drives");

    RunSettings settings;
    ChainBlock chain;
    // The start value is key material too: gone when the run ends, however.
    const WipeOnExit startValue{chain.value.data(), chain.value.size()};
    if (const std::optional<int> ended = settle(parameters, settings, chain)) return *ended;
    const Engine* engine = settleProcessor(settings);
    if (engine == nullptr) return refuse("This CPU is not supported.");
    KeyBlock keyBlock{};
    const WipeOnExit keyGone{keyBlock.data(), keyBlock.size()};
    if (const std::optional<int> ended = settleKey(settings, keyBlock)) return *ended;
    console::writeLine(chain.cbc ? "Mode: CBC (Cipher Block Chaining)" : "Mode: ECB (Electronic Code Book)");

    console::routeOutputToErrorStream();
    const CipherContext cipher(keyBlock, *engine);
    platform::wipe(keyBlock.data(), keyBlock.size());
    // The key texts' way through parsing and conversion left its bytes in dead frames.
    platform::wipeDeadStack();

    if (platform::interruptRequested()) throw Stop::interrupt();
    if (!settings.driveLetter.empty()) return runDriveBranch(settings, cipher, chain);
    return runFiles(settings, cipher, chain, ownOutput, dataOutput);
}

// "Runtime error NNN at LOCATION." on a line of its own, then the stop's note.
void reportStop(const Stop& stop) {
    try {
        console::endOpenLine();
        if (stop.kind == Stop::Kind::runtimeError) {
            char digits[8];
            std::snprintf(digits, sizeof digits, "%03d", stop.number % 1000);
            console::writeLine(std::string("Runtime error ") + digits + " at " + console::shownName(stop.location) +
                               ".");
        }
        if (!stop.note.empty()) console::writeLine(console::shownName(stop.note));
        console::flushOutput();
    } catch (const Stop&) {
        // Nowhere left to say it; the exit code still tells.
    }
}

// The key texts leave the command line first, in frames of their own:
// what their way through the parsing leaves on the stack is wiped before
// the run builds its frames there.
__attribute__((noinline)) Parameters takeParameters(int argc, char** argv) {
    platform::keepSecretsFromDumps();
    Parameters parameters = parametersOf(argc, argv);
    hideKeyArguments(argc, argv);
    return parameters;
}

}  // namespace

int runKavex(int argc, char** argv) {
    platform::fillClosedStandardError();
    platform::installInterruptHandling();
    int exitCode = 0;
    // Memory and threads fail as the library's exceptions: they are runtime
    // stops too, so that the clean-up of every layer runs and the message is
    // written.
    const auto stopped = [&](const Stop& stop) {
        reportStop(stop);
        exitCode = stop.number & 0xFF;
    };
    try {
        Parameters parameters = takeParameters(argc, argv);
        platform::wipeDeadStack();
        exitCode = run(parameters);
        console::flushOutput();
    } catch (const Stop& stop) {
        stopped(stop);
    } catch (const std::bad_alloc&) {
        stopped(Stop::error(203, "allocate memory"));
    } catch (const std::system_error& e) {
        stopped(Stop::error(platform::dosErrorCode(e.code().value()), std::string("start a thread (") + e.what() + ")"));
    }
    return exitCode;
}

}  // namespace kavex
