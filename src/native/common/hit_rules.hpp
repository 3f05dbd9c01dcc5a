// Area common (src/native/common/): what several areas share (the block
// pool, huge pages, the hit rules, the thread split). Depends on no other
// area, and every area may use it. Like everything under src/native, no
// Python.
//
// Arithmetic and selection rules shared by the record operations (coinset) and
// the batch kernels (columnar), so that both give bit-for-bit equal results.
//
// Plain C++, header only, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ionarc::rules {

// Joins the names of one assignment into a combined key.
constexpr char key_separator = ',';

// Squared length of a summed momentum, added in this order.
inline double square_sum(double pz, double px, double py) { return (pz * pz + px * px) + py * py; }

// Sums of one assignment start from zero and add the members in member order
// (pz, px, py, ke each on its own): 0.0 + (-0.0) is +0.0, as in a fresh sum.
struct Sum {
    double pz = 0.0, px = 0.0, py = 0.0, ke = 0.0;
    void add(double a, double b, double c, double d) {
        pz += a;
        px += b;
        py += c;
        ke += d;
    }
};

// Fisher-Yates from front to back: for p = 1 .. n-1 exchange the entries at p
// and draw(p), a uniform position in 0 .. p.
template <class Index, class Draw>
void shuffle(std::vector<Index> &index, Draw &&draw) {
    for (std::size_t p = 1; p < index.size(); ++p) std::swap(index[p], index[static_cast<std::size_t>(draw(p))]);
}

// Hit times of the combinations kept so far. Exact equality: -0.0 and 0.0 are
// one time, a NaN time matches nothing. Small pools are scanned, large ones hashed.
class TimePool {
public:
    bool contains(double t) const {
        if (!large_) {
            for (double u : small_)
                if (u == t) return true;
            return false;
        }
        return set_.count(t) != 0;
    }
    void insert(double t) {
        if (!large_) {
            if (small_.size() < 32) {
                small_.push_back(t);
                return;
            }
            large_ = true;
            set_.insert(small_.begin(), small_.end());
        }
        set_.insert(t);
    }
    void clear() {
        small_.clear();
        set_.clear();
        large_ = false;
    }

private:
    std::vector<double> small_;
    std::unordered_set<double> set_;
    bool large_ = false;
};

// The same pool over hit classes numbered 0, 1, ...: hits of one class have
// equal times (so a class stands for a time), as a bit set.
class ClassPool {
public:
    bool contains(std::size_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
    void insert(std::size_t c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
    void clear() { bits_.assign(bits_.size(), 0); }
    void resize(std::size_t classes) { bits_.assign((classes + 63) / 64, 0); }

private:
    std::vector<std::uint64_t> bits_;
};

// Visits the combinations in `order` and keeps each one none of whose member
// times is in the pool of those kept before it; `kept[i]` marks combination i.
// `times(i, f)` calls f(t) for the member times (or time classes) of
// combination i, in member order.
template <class Index, class Pool, class Times>
void keep_disjoint(const std::vector<Index> &order, std::vector<char> &kept, Pool &pool, Times &&times) {
    pool.clear();
    kept.assign(order.size(), 0);
    for (Index i : order) {
        bool shares = false;
        times(i, [&](auto t) { shares = shares || pool.contains(t); });
        if (shares) continue;
        kept[static_cast<std::size_t>(i)] = 1;
        times(i, [&](auto t) { pool.insert(t); });
    }
}

}  // namespace ionarc::rules
