// Area common (src/native/common/): what several areas share (the block
// pool, huge pages, the hit rules, the thread split). Depends on no other
// area, and every area may use it. Like everything under src/native, no
// Python.
//
// Memory blocks for batch arrays and results, recycled once released.
//
// Batches of the same size follow one another; a block released by a batch
// the caller has dropped serves a later batch of the same size, so its pages
// are not faulted in and zeroed by the system again.  At most `keep` blocks
// and `keep_bytes` bytes wait for reuse; everything else goes back to the
// system at once.  Plain C++; thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace ionarc {

class BlockPool {
public:
    BlockPool(std::size_t keep, std::size_t keep_bytes) : keep_(keep), keep_bytes_(keep_bytes) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block of at least `bytes` bytes, aligned to 64 bytes; null when the
    // system has no memory for it.  `fresh` tells whether it comes new from
    // the system, all zero and not yet in memory, or is a recycled one.  A
    // recycled block has the size asked for (rounded to pages), or with
    // `slack` 2 up to twice that.
    void* acquire(std::size_t bytes, bool& fresh, std::size_t slack = 1);
    // Give back a block from acquire.
    void release(void* data);
    // Give back the pages of a block from acquire past its first `bytes`
    // bytes; it stays in use, with that size, until released.
    static void shrink(void* data, std::size_t bytes);

private:
    std::mutex mutex_;
    std::vector<void*> kept_;  // mappings (not data pointers) waiting for reuse
    std::size_t kept_bytes_ = 0;
    std::size_t keep_;
    std::size_t keep_bytes_;
};

}  // namespace ionarc
