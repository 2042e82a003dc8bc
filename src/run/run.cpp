#include "run/run.h"

#include <string>

#include "cipher/bulk.h"
#include "cipher/cipher.h"
#include "console/console.h"
#include "console/information.h"
#include "console/output.h"
#include "console/text.h"
#include "drive/drive_drivers.h"
#include "file/container.h"
#include "file/file_drivers.h"
#include "platform/platform.h"
#include "run/command_line.h"
#include "run/run_stop.h"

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
    "",
    "Free to copy and use, as long as it is passed on unchanged and free of charge.",
    "No warranty of any kind: you use this program entirely at your own risk.",
};

[[noreturn]] void refuse(std::string_view message) {
    console::writeLine(message);
    showUsage();
}

// Same device and inode: one file under both names, through links or not.
bool sameFile(const std::string& a, const std::string& b) {
    platform::FileStatus first;
    platform::FileStatus second;
    return platform::statusOfName(a, first) == 0 && platform::statusOfName(b, second) == 0 &&
           first.device == second.device && first.inode == second.inode;
}

void settleProcessor() {
    if (runSettings.processorClass == 0) {
        runSettings.processorClass = detectProcessor();
        console::writeLine("80" + std::to_string(runSettings.processorClass) + "-Processor detected.");
        // A detected processor gets the fast engines; a forced class keeps
        // the reference form of that class, so each form stays reachable.
        bulkEngine = fastestBulkEngine();
    }
    if (runSettings.processorClass < 186) refuse("This CPU is not supported.");
    selectRoundStep(runSettings.processorClass);
}

[[noreturn]] void runFiles() {
    if (sameFile(runSettings.sourceName, runSettings.destinationName))
        refuse("error: source and destination are the same file");
    BoundFile source{runSettings.sourceName, "source"};
    BoundFile destination{runSettings.destinationName, "destination"};
    if (runSettings.command == 'e')
        encryptFile(source, destination);
    else
        decryptFile(source, destination);
    closeBoundFile(source);
    closeBoundFile(destination);
    endRun(0);
}

[[noreturn]] void runDrive() {
    confirmDriveRun(runSettings.driveLetter);
    if (runSettings.command == 'e')
        encryptDrive(runSettings.driveLetter);
    else
        decryptDrive(runSettings.driveLetter);
    endRun(0);
}

}  // namespace

void showUsage() {
    for (std::string_view line : usageLines) console::writeLine(line);
    endRun(1);
}

void runKavex(int argc, char** argv) {
    platform::installInterruptHandling();
    std::vector<std::string> parameters = parametersOf(argc, argv);
    hideKeyArguments(argc, argv);

    console::writeLine(std::string(signature) + " - Data Encryption & Decryption");
    console::writeLine("64-bit block cipher in ECB and CBC mode, for files and whole drives");

    const ParseOutcome outcome = parseCommandLine(parameters, runSettings, chainBlock);
    // The key texts live on in runSettings only as long as they are needed.
    for (std::string& parameter : parameters)
        if (parameter.rfind("-k:", 0) == 0 || parameter.rfind("-cbc:", 0) == 0)
            parameter.assign(parameter.size(), '\0');
    switch (outcome.result) {
        case ParseResult::information:
            console::showInformation();
            showUsage();
        case ParseResult::usage:
            showUsage();
        case ParseResult::invalidParameter:
            refuse("invalide parameter: " + outcome.offending);
        case ParseResult::missingNames:
            refuse("error: missing filenames");
        case ParseResult::proceed:
            break;
    }

    settleProcessor();

    if (runSettings.keyText.empty()) {
        runSettings.keyText = console::askSecret("Please input key: ");
    }
    console::writeText("DES-Key: ");
    std::string key = console::toCodePage437(runSettings.keyText);
    convertKeyText(key, keyBlock.data(), 7);
    // The key text is not needed past its block.
    key.assign(key.size(), '\0');
    runSettings.keyText.assign(runSettings.keyText.size(), '\0');
    runSettings.keyText.clear();
    console::writeLine(chainBlock.cbc ? "Mode: CBC (Cipher Block Chaining)" : "Mode: ECB (Electronic Code Book)");

    console::routeOutputToErrorStream();
    buildKeySchedule();

    if (runSettings.driveLetter != 0) runDrive();
    runFiles();
}

}  // namespace kavex
