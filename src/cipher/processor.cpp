#include "cipher/cipher.h"
#include "platform/machine.h"

namespace kavex {

ProcessorClass detectProcessor() {
    if (!platform::stackPushKeepsOldPointer()) return platform::shiftCountIsMasked() ? 186 : 86;
    // The descriptor-table store that told an 80286 apart faults under
    // user-mode instruction prevention, and no 80286 runs this program.
    return platform::alignmentFlagToggles() ? 486 : 386;
}

RoundStep selectRoundStep(ProcessorClass processorClass, RoundStep current) {
    if (processorClass == 386) return roundStep386;
    if (processorClass == 486) return roundStep486;
    return current;
}

}  // namespace kavex
