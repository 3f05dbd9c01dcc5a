// Memory of result columns: blocks of 1 MiB and more come from a pool that
// keeps released ones for the next results; smaller ones from malloc.
#include <cstdlib>
#include <new>

#include "columnar/columnar_kernels.hpp"
#include "common/block_pool.hpp"

namespace ionarc::columnar {

namespace {

constexpr std::size_t kPooled = std::size_t(1) << 20;

BlockPool &result_pool() {
    static BlockPool *pool = new BlockPool(64, std::size_t(256) << 20);  // outlives every result
    return *pool;
}

}  // namespace

void *big_allocate(std::size_t bytes) {
    if (bytes >= kPooled) {
        bool fresh = false;
        void *p = result_pool().acquire(bytes, fresh, 2);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void big_trim(void *p, std::size_t bytes, std::size_t used) {
    if (bytes >= kPooled) result_pool().shrink(p, used);
}

void big_free(void *p, std::size_t bytes) {
    if (bytes >= kPooled)
        result_pool().release(p);
    else
        std::free(p);
}

}  // namespace ionarc::columnar
