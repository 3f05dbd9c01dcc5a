// A std::vector handed to numpy without a copy: the array owns the vector's
// buffer through a capsule that deletes it with the array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace ionarc {

template <class T, class Allocator>
pybind11::array_t<T> vector_array(std::vector<T, Allocator> &&values) {
    using Held = std::vector<T, Allocator>;
    auto *held = new Held(std::move(values));
    pybind11::capsule owner(held, [](void *p) { delete static_cast<Held *>(p); });
    return pybind11::array_t<T>({static_cast<pybind11::ssize_t>(held->size())},
                                {static_cast<pybind11::ssize_t>(sizeof(T))}, held->data(), owner);
}

}  // namespace ionarc
