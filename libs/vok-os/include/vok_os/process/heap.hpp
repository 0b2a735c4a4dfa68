// How malloc holds the memory a burst of work frees. glibc's default hands back the top of
// the heap as soon as 128 KB (later twice the largest block it mapped) lie free there, and
// maps every block of 128 KB or more on its own: a request that builds and drops a few records
// of a few hundred KB each (a design's journal, read, encoded and compared) then faults in
// every page of each again, which grows with the records. Held for the work under way, the
// free memory goes back once the program is at rest (the program's idle trim).
//
//   vok_os::process::hold_heap_for_work();  // once, before the work starts
#pragma once

#include <cstddef>

namespace vok_os::process {

// Blocks below this size come from the heap, not a mapping of their own.
inline constexpr std::size_t kHeapMappedFrom = std::size_t{8} << 20;
// The top of the heap is handed back once this much lies free there.
inline constexpr std::size_t kHeapTrimmedFrom = std::size_t{16} << 20;

// Sets both thresholds; false when malloc refused one of them.
bool hold_heap_for_work();

}  // namespace vok_os::process
