// Command-line parsing into RunSettings: the input is split at NUL bytes into
// parameters, as the kernel hands them over.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <vector>

#include "console/output.h"
#include "run/command_line.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "CBC-Key:" report lines are written while parsing; they are not the point.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    std::vector<char*> argv{const_cast<char*>("kavex")};
    for (auto& a : arguments) argv.push_back(a.data());
    const auto parameters = kavex::parametersOf(static_cast<int>(argv.size()), argv.data());
    kavex::RunSettings settings;
    kavex::ChainBlock chain;
    (void)kavex::parseCommandLine(parameters, settings, chain);
    kavex::hideKeyArguments(static_cast<int>(argv.size()), argv.data());
    kavex::console::flushOutput();
    return 0;
}
