// Area common (src/native/common/): an allocator for result buffers.
//
// A std::vector with this allocator leaves new elements uninitialised on
// resize: a result whose every element is written exactly once (by several
// threads, in place) is not zero-filled by one thread first.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ionarc {

template <class T>
struct NoInit : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <class U>
    NoInit(const NoInit<U> &) {}
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        if constexpr (sizeof...(Args) > 0) ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
        else ::new (static_cast<void *>(p)) U;
    }
};

template <class T>
using Buffer = std::vector<T, NoInit<T>>;

}  // namespace ionarc
