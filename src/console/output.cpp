#include "console/output.h"

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/stop.h"
#include "platform/terminal.h"

namespace kavex::console {

namespace {

// Descriptor 1 is the process's, and so is what waits to be written to it:
// one owner, the run's own thread (the pipeline's threads write no text).
class StandardOutput {
public:
    void flush() {
        if (pending_.empty()) return;
        const int err = platform::writeAll(1, pending_.data(), pending_.size());
        // What could not be written is dropped, so that the stop message can
        // still be tried.
        pending_.clear();
        if (err == EINTR) throw Stop::interrupt();
        if (err != 0)
            throw Stop::error(platform::dosErrorCode(err, {}, true),
                              "write standard output (" + platform::errorText(err) + ")");
    }
    void write(std::string_view text) {
        if (text.empty()) return;
        pending_ += text;
        atLineStart_ = text.back() == '\n';
        if (isTerminal() || pending_.size() >= 16384) flush();
    }
    // The text and its line end in one write.
    void writeLine(std::string_view text) {
        pending_ += text;
        write("\r\n");
    }
    bool atLineStart() const { return atLineStart_; }
    void reopen() { toTerminal_ = -1; }

private:
    bool isTerminal() {
        if (toTerminal_ < 0) toTerminal_ = platform::isTerminal(1) ? 1 : 0;
        return toTerminal_ == 1;
    }
    std::string pending_;
    bool atLineStart_ = true;
    int toTerminal_ = -1;  // -1: not yet known
};

StandardOutput& standardOutput() {
    static StandardOutput output;
    return output;
}

}  // namespace

void flushOutput() { standardOutput().flush(); }

void writeText(std::string_view text) { standardOutput().write(text); }

void writeLine(std::string_view text) { standardOutput().writeLine(text); }

void endOpenLine() {
    if (!standardOutput().atLineStart()) writeText("\r\n");
}

void reopenOutput() { standardOutput().reopen(); }

}  // namespace kavex::console
