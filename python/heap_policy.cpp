#include "heap_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelki::python {

void keep_freed_heap_for_next_fit() {
#if defined(__GLIBC__)
  // A fit allocates its per-row buffers (the local rows, the linear predictor, the working
  // weights: tens of megabytes at a million rows) and frees them when it returns. By default
  // glibc maps any block above 32 MiB on its own and unmaps it on free, and hands the top of the
  // heap back once 128 KiB of it (adapting upwards) lies free, so every fit faults its buffers
  // in again page by page, one kernel entry and a page zeroed per 4 KiB. That costs a quarter of
  // a Gaussian fit at 10⁶ rows, and it is serial in the kernel's page tables, so a second core
  // helps less. Blocks up to 64 MiB come from the heap, and the heap is trimmed only when more
  // than min(512 MiB, an eighth of the memory) lies free at its top: later fits reuse the pages.
  // A process that tunes glibc's allocator itself keeps its own settings.
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_",
                           "MALLOC_TOP_PAD_", "ZELKI_DEFAULT_HEAP"}) {
    if (std::getenv(name) != nullptr) return;
  }
  constexpr long kMmapThreshold = 64L << 20;
  constexpr long kTrimCeiling = 512L << 20;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  long trim = kTrimCeiling;
  if (pages > 0 && page_size > 0) trim = std::min(trim, pages / 8 * page_size);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim));
#endif
}

}  // namespace zelki::python
