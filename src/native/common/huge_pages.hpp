// Area common (src/native/common/): what several areas share (the block
// pool, huge pages, the hit rules, the thread split). Depends on no other
// area, and every area may use it. Like everything under src/native, no
// Python.
//
// Advice to back large buffers with transparent huge pages.
//
// A fresh result of hundreds of MB is otherwise faulted in 4 KiB at a time:
// a page fault for every 4 KiB written, which costs more than writing them.
// The advice covers the 2 MiB-aligned interior of the buffer; it is a hint
// only, ignored where the kernel has no transparent huge pages or has them
// off.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ionarc {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (data == nullptr || bytes < 2 * kHugePage) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t mask = ~(std::uintptr_t(kHugePage) - 1);
    const std::uintptr_t first = (begin + kHugePage - 1) & mask;
    const std::uintptr_t last = (begin + bytes) & mask;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace ionarc
