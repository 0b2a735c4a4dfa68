// The heap thresholds of a working process.
#include "vok_os/process/heap.hpp"

#include <malloc.h>

namespace vok_os::process {

bool hold_heap_for_work() {
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedFrom)) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimmedFrom)) == 1;
  return mapped && trimmed;
}

}  // namespace vok_os::process
