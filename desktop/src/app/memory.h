#pragma once
// How the program's heap gives memory back to the system.

namespace vory::desktop {

// Fixes the heap's thresholds for the process: a buffer of 4 MiB or more (a file being attached, an
// upload, a download) gets pages of its own that go back to the system when it is freed, and freed room
// at the top of any thread's heap beyond 8 MiB is given back at once. glibc otherwise raises both
// thresholds after the first large buffer is freed, and the next one of that size then stays in a worker
// thread's heap for good (malloc_trim does not reach the top of a thread's heap). Call once, early.
void heap_thresholds_setup();

}  // namespace vory::desktop
