// Helpers for the C++ fuzz harnesses: a reader of choices from the fuzzer's
// bytes, and a check that stops the run on a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// On failure: say where, then abort (libFuzzer saves the input as a crash).
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// Reads values off the input; once it runs out every value is zero, so any
// input builds something.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // An int in [0, n), n >= 1, n <= 256.
    unsigned below(unsigned n) { return n <= 1 ? 0 : byte() % n; }

    bool flip() { return byte() & 1; }

    template <class T>
    T raw() {
        unsigned char buf[sizeof(T)] = {};
        for (auto &b : buf) b = byte();
        T v;
        std::memcpy(&v, buf, sizeof v);
        return v;
    }

    std::size_t left() const { return size_ - pos_; }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
