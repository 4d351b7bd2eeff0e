// SPDX-License-Identifier: Apache-2.0
// The blocks this module hands to receivers: received bytes and event records.
//
// Every live block is on one process-wide list, so FreePackage needs nothing from the
// channel that posted the block (it may be closed and released by then), and a pointer
// that is not a live block (given back twice, or never ours) is ignored instead of
// corrupting the heap. A data block may carry the flow of the channel that posted it:
// giving the block back gives its bytes back to that flow, whatever became of the channel.
#ifndef COMMCHAN_BLOCKPOOL_H
#define COMMCHAN_BLOCKPOOL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace commchan {

// Bytes (and blocks) a channel posted that the receiver has not given back yet.
class CFlow {
public:
    // Waits until no more than nMaxBytes and nMaxBlocks are out; false once cancelled.
    bool WaitForRoom(size_t nMaxBytes, size_t nMaxBlocks);
    void Cancel();
    size_t PendingBytes() const;
    // Blocks and records out, data or not.
    size_t PendingBlocks() const;
    // Bytes given back so far, all told.
    uint64_t ReturnedBytes() const;

    // A block of nBytes is out (0: a record, which holds no room but keeps its place).
    void Add(size_t nBytes);
    void Remove(size_t nBytes);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nBytes = 0;
    size_t m_nBlocks = 0;
    uint64_t m_qwReturned = 0;
    bool m_bCancelled = false;
};

// nSize bytes (at least 1), or null when memory is exhausted. With a flow, the block's
// bytes count as pending on it until the block is freed.
void* AllocBlock(size_t nSize, std::shared_ptr<CFlow> pFlow = nullptr);
// An event record of nSize bytes: with a flow it counts as a block out, but not its bytes.
void* AllocRecord(size_t nSize, std::shared_ptr<CFlow> pFlow);

// Frees a live block; false (and nothing done) for null or a pointer that is not one.
bool FreeBlock(void* pBlock);

// Blocks allocated and not yet freed, over the whole process.
size_t LiveBlockCount();

} // namespace commchan

#endif // COMMCHAN_BLOCKPOOL_H
