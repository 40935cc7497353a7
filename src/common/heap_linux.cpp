#include "common/heap.h"

#include <malloc.h>

namespace common {

namespace {

// glibc lifts its mmap threshold to the size of each mapped block that is
// freed, and its trim threshold to twice that. Under traffic the copy
// buffers lift the mmap threshold to 132-260 KiB within minutes, so every
// arena (one per busy thread) keeps up to twice that free at its end, and
// one freed libssh buffer of a few MiB would lift both that far. Fixed
// values stop that drift. The threshold sits above the relay's and the
// tunnels' copy buffers (up to 256 KiB), which stay cheap to take again
// from the heap.
constexpr int kMmapThreshold = 512 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;

}  // namespace

void tuneHeap() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// Every thread's arena keeps the pages of freed blocks that lie between
// blocks in use; only malloc_trim gives those back.
void releaseFreeHeap() { malloc_trim(0); }

}  // namespace common
