#include "common/heap.h"

#include <malloc.h>

namespace common {

// The Windows heap sizes itself: nothing to set.
void tuneHeap() {}

// Gives the C runtime heap's unused pages back to the system.
void releaseFreeHeap() { _heapmin(); }

}  // namespace common
