#pragma once
// Repair at opening: a segment file whose row a failed insert left out is never uploaded unless the
// folder is looked at again. Built into the core library (it reads and writes the store), beside the
// segment writer whose files it reads.

#include "store/store.h"

namespace vory::core {

// Finds the segment files of unfinished sessions that have no row and stores their rows, so their audio
// is uploaded. A file cut off mid-write (a crash) is first ended at its last whole page; one without any
// audio page is removed.
void register_unlisted_segments(Store& store);

}  // namespace vory::core
