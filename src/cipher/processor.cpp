#include "cipher/cipher.h"
#include "platform/platform.h"

namespace kavex {

ProcessorClass detectProcessor() {
    if (!platform::stackPushKeepsOldPointer()) return platform::shiftCountIsMasked() ? 186 : 86;
    // The descriptor-table store that told an 80286 apart faults under
    // user-mode instruction prevention, and no 80286 runs this program.
    return platform::alignmentFlagToggles() ? 486 : 386;
}

void selectRoundStep(ProcessorClass processorClass) {
    if (processorClass == 386) roundStep = roundStep386;
    if (processorClass == 486) roundStep = roundStep486;
}

}  // namespace kavex
