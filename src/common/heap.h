#pragma once

// The C library's allocator, set up for a process that runs for days with
// a thread per tunnel and steady traffic. What the allocator offers differs
// by platform (glibc's mallopt and malloc_trim on Linux), so it sits behind
// these two functions.

namespace common {

// Once at start-up, before any thread starts.
void tuneHeap();

// Hands memory the allocator holds free back to the system. Safe to call
// from any thread while others allocate.
void releaseFreeHeap();

}  // namespace common
