/*
 * Hands out page-rounded anonymous mappings and keeps released ones in a list, oldest first, to
 * serve later requests before the system is asked. The size of each mapping sits in a header just
 * before the data pointer, so release and shrink find it from the pointer alone and need exactly
 * the pointer that acquire returned. The mutex guards the list and its byte count; the mapping and
 * unmapping calls run outside it.
 */
#include "common/block_pool.hpp"

#include "common/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ionarc {

namespace {

constexpr std::size_t kHead = 64;  // keeps the data 64-byte aligned

struct Head {
    std::size_t mapped;  // bytes of the whole mapping
};

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void* BlockPool::acquire(std::size_t bytes, bool& fresh, std::size_t slack) {
    fresh = false;
    const std::size_t page = page_size();
    // Keeps the rounding below and the doubling for slack 2 from overflowing.
    if (bytes > SIZE_MAX / 2 - kHead - page) return nullptr;
    // The header counts too: with 4096-byte pages, 4000 bytes fit one page, while 4096 need two.
    const std::size_t mapped = (bytes + kHead + page - 1) / page * page;
    const std::size_t largest = mapped * (slack < 1 ? 1 : slack > 2 ? 2 : slack);
    {
        // The smallest kept block that fits.
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = kept_.size();
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            const std::size_t size = static_cast<Head*>(kept_[k])->mapped;
            if (size >= mapped && size <= largest &&
                (best == kept_.size() || size < static_cast<Head*>(kept_[best])->mapped))
                best = k;
        }
        if (best != kept_.size()) {
            Head* head = static_cast<Head*>(kept_[best]);
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
            kept_bytes_ -= head->mapped;
            return static_cast<char*>(static_cast<void*>(head)) + kHead;
        }
    }
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    advise_huge_pages(map, mapped);  // large batches: a page fault and a TLB entry per 2 MiB
    fresh = true;
    static_cast<Head*>(map)->mapped = mapped;
    return static_cast<char*>(map) + kHead;
}

void BlockPool::shrink(void* data, std::size_t bytes) {
    if (data == nullptr) return;
    char* map = static_cast<char*>(data) - kHead;
    Head* head = static_cast<Head*>(static_cast<void*>(map));
    const std::size_t page = page_size();
    if (bytes > head->mapped) return;
    // The header's 64 bytes make this at least one page, so the header survives even for bytes =
    // 0.
    const std::size_t keep = (bytes + kHead + page - 1) / page * page;
    if (keep >= head->mapped) return;
    ::munmap(map + keep, head->mapped - keep);
    head->mapped = keep;
}

void BlockPool::release(void* data) {
    if (data == nullptr) return;
    void* map = static_cast<char*>(data) - kHead;
    const std::size_t mapped = static_cast<Head*>(map)->mapped;
    std::vector<void*> drop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A block over the whole byte limit goes straight back to the system and pushes no kept
        // block out.
        if (mapped <= keep_bytes_) {
            // Make room by letting the oldest kept blocks go.
            while (!kept_.empty() && (kept_.size() >= keep_ || kept_bytes_ + mapped > keep_bytes_)) {
                drop.push_back(kept_.front());
                kept_bytes_ -= static_cast<Head*>(kept_.front())->mapped;
                kept_.erase(kept_.begin());
            }
            kept_.push_back(map);
            kept_bytes_ += mapped;
            // The pool owns the mapping now, and once the lock is gone another thread may take it;
            // null keeps the unmapping below away from it.
            map = nullptr;
        }
    }
    if (map != nullptr) ::munmap(map, mapped);
    for (void* m : drop) ::munmap(m, static_cast<Head*>(m)->mapped);
}

}  // namespace ionarc
