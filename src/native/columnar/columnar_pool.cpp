// Memory of result columns: blocks of 1 MiB and more come from a pool that
// keeps released ones for the next results; smaller ones from malloc.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "columnar/columnar_kernels.hpp"
#include "common/block_pool.hpp"

namespace ionarc::columnar {

namespace {

constexpr std::size_t kPooled = std::size_t(1) << 20;

// Pooled blocks come in sizes of eight steps per power of two, so that the
// columns of the next batch of about the same size find the blocks of the
// last one (at most an eighth more than asked for).
std::size_t size_class(std::size_t bytes) {
    std::size_t power = kPooled;
    while (power <= bytes / 2) power *= 2;  // power <= bytes < 2 * power
    const std::size_t step = power / 8;
    return bytes > SIZE_MAX - step ? bytes : (bytes + step - 1) / step * step;
}

BlockPool &result_pool() {
    static BlockPool *pool = new BlockPool(64, std::size_t(256) << 20);  // outlives every result
    return *pool;
}

}  // namespace

void *big_allocate(std::size_t bytes) {
    if (bytes >= kPooled) {
        bool fresh = false;
        void *p = result_pool().acquire(size_class(bytes), fresh, 2);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// A block a quarter or more of which is unused gives that back; a fuller one
// stays whole, to serve the next batch as it is.
void big_trim(void *p, std::size_t bytes, std::size_t used) {
    if (bytes >= kPooled && used < bytes / 4 * 3) result_pool().shrink(p, used);
}

void big_free(void *p, std::size_t bytes) {
    if (bytes >= kPooled)
        result_pool().release(p);
    else
        std::free(p);
}

}  // namespace ionarc::columnar
