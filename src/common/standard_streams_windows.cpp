#include "common/standard_streams.h"

namespace common {

// A console program's missing standard handle is no number the next file or
// socket would take.
void keepStandardStreamsOpen() {}

}  // namespace common
