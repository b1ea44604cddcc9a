#include "base/malloc_tuning.h"

#include <malloc.h>

namespace norvane {

void TuneMalloc() {
  // glibc gives threads arenas of their own (up to eight per core), and memory freed in one
  // stays there: with a cache built on one thread and requests made on others, one shared arena
  // reuses what any thread freed (at 5 000 Nodes it peaks 4 MB below two).
  mallopt(M_ARENA_MAX, 1);
  // Large buffers (list pages) are mapped and given back when freed; a fixed threshold also
  // keeps glibc from raising it after the first such free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace norvane
