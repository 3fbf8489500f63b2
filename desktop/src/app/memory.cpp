#include "app/memory.h"

#include <malloc.h>

namespace vory::desktop {

void heap_thresholds_setup() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace vory::desktop
