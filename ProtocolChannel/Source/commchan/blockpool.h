// The blocks this module hands to receivers: received bytes and event records.
//
// Every live block is on one process-wide list, so FreePackage needs nothing from the
// channel that posted the block (it may be closed and released by then), and a pointer
// that is not a live block (given back twice, or never ours) is ignored instead of
// corrupting the heap.
#ifndef COMMCHAN_BLOCKPOOL_H
#define COMMCHAN_BLOCKPOOL_H

#include <cstddef>

namespace commchan {

// nSize bytes (at least 1), or null when memory is exhausted.
void* AllocBlock(size_t nSize);

// Frees a live block; false (and nothing done) for null or a pointer that is not one.
bool FreeBlock(void* pBlock);

// Blocks allocated and not yet freed, over the whole process.
size_t LiveBlockCount();

} // namespace commchan

#endif // COMMCHAN_BLOCKPOOL_H
