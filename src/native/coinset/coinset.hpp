// Area coinset (src/native/coinset/): the hit records and the event-level
// operations behind ionarc.coinset. May depend on: common (the hit rules) and
// the standard library. Like everything under src/native, no Python.
//
// Hit records and the event-level operations on them.
//
// Plain C++: nothing here knows about Python. The records are aggregates with
// public fields, passed and returned by value; the operations are pure
// functions of their arguments and keep no state, so they may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ionarc {

// Momentum and kinetic energy of a hit under one hypothesis.
struct AnalyzedHit {
    double pz;
    double px;
    double py;
    double ke;

    // Field by field: pz, px, py, ke.
    AnalyzedHit &operator+=(const AnalyzedHit &other) {
        pz += other.pz;
        px += other.px;
        py += other.py;
        ke += other.ke;
        return *this;
    }
    AnalyzedHit operator+(const AnalyzedHit &other) const;
    explicit operator std::string() const;
};

// Hypothesis name (or combined key) to the values under it.
using Hypotheses = std::unordered_map<std::string, AnalyzedHit>;

// An optional flag. The integer is never changed once made, so copies of a
// record share it; an empty pointer means "no flag", which is not the same as 0.
using Flag = std::shared_ptr<const std::int32_t>;

struct Hit {
    double t;
    double x;
    double y;
    Hypotheses as_;
    Flag flag;

    explicit operator std::string() const;
};

using Hits = std::vector<Hit>;

struct CombinedHit {
    Hits comb;
    Hypotheses as_;
    Flag flag;
};

using CombinedHits = std::vector<CombinedHit>;

using WhiteList = std::unordered_set<std::string>;

// Assemble hits from column sequences; the result is as long as the shortest one.
Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y);
Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y,
                 std::vector<std::int32_t> flag);

// Every group of r hits (that have hypotheses, or a white-listed one) and, per
// group, every assignment of one hypothesis per member summed under the
// combined key "name0,name1,...".
CombinedHits combine(Hits hits, std::int32_t r);
CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list);

// Keep, per combination, the combined key whose summed momentum has the
// smallest square sum; the sequence forms drop combinations left without one.
CombinedHit as_minsqsum(CombinedHit hit);
CombinedHit as_minsqsum(CombinedHit hit, const WhiteList &white_list);
CombinedHits as_minsqsum(CombinedHits hits);
CombinedHits as_minsqsum(CombinedHits hits, const WhiteList &white_list);

// A random maximal subset of combinations of which no two share a hit time.
CombinedHits filter_duphits(CombinedHits hits);

}  // namespace ionarc
