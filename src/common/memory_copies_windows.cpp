#include "common/memory_copies.h"

namespace common {

void tuneMemoryCopies(char**) {}

}  // namespace common
