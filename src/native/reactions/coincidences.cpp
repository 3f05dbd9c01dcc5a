/*
 * Searches each event for combinations of hits, one per slot of a channel, whose energies lie in
 * the slots' windows and whose summed vector is no longer than the channel's limit. The input is
 * checked first, then contiguous blocks of events run in parallel, each with its own marks,
 * results and one reusable search per channel. Within an event the channels run in list order and
 * share the marks of used hits, so the picks of an exclusive channel are closed to the channels
 * after it. The blocks' results are joined in event order.
 */
#include "reactions/coincidences.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"

namespace ionarc::reactions {
namespace {

// Advances the state in place and returns a mixed copy of it, so successive calls on one state
// give the stream.
std::uint64_t splitmix(std::uint64_t &s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Depth-first search for one channel, reused from event to event. It holds references, so the
// offsets, sets and channel must outlive it.
struct Search {
    const std::vector<const std::int64_t *> &offsets;
    const std::vector<CandidateSet> &sets;
    const Channel &ch;
    std::int64_t event = 0;
    // 0 is free, 1 claimed by an earlier exclusive channel, 2 held by the assignment being built;
    // any nonzero mark closes the hit.
    std::vector<std::vector<std::uint8_t>> *used = nullptr;  // per detector, per hit of the event
    std::vector<std::int64_t> pick, best;
    std::vector<int> prev_same;           // the last earlier slot of the same set, or -1
    double best_s2 = 0;
    std::int64_t passed = 0;
    std::uint64_t work = 0, rng = 0;
    bool over = false;

    Search(const std::vector<const std::int64_t *> &o, const std::vector<CandidateSet> &s, const Channel &c)
        : offsets(o), sets(s), ch(c), pick(c.slots.size()), best(c.slots.size()), prev_same(c.slots.size(), -1) {
        for (std::size_t i = 0; i < c.slots.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (c.slots[j].set == c.slots[i].set) prev_same[i] = static_cast<int>(j);
    }

    // Fills slot s given picks for the slots before it; sz, sx, sy sum their in_sum vectors. The
    // caller resets passed, work and over before starting at slot 0.
    void go(std::size_t s, double sz, double sx, double sy) {
        if (over) return;
        if (++work > ch.max_work) {  // every partial assignment counts, not only the whole ones
            over = true;
            return;
        }
        if (s == ch.slots.size()) {
            const double s2 = sz * sz + sx * sx + sy * sy;
            // Written as a negated <= so that a NaN sum is rejected too.
            if (!(s2 <= ch.max_sum * ch.max_sum)) return;
            ++passed;
            bool take;
            if (ch.random) {
                // The k-th passing assignment replaces the kept one with probability 1/k, which
                // leaves a uniform choice without storing them: of three, the first survives with
                // 1/2 * 2/3 = 1/3.
                take = splitmix(rng) % static_cast<std::uint64_t>(passed) == 0;
            } else {
                // The strict < keeps the first found among equal sums.
                take = passed == 1 || s2 < best_s2;
            }
            if (take) {
                best_s2 = s2;
                best = pick;
            }
            return;
        }
        const Slot &sl = ch.slots[s];
        const CandidateSet &cs = sets[static_cast<std::size_t>(sl.set)];
        const std::int64_t *off = offsets[static_cast<std::size_t>(cs.detector)];
        const std::int64_t lo = off[event], hi = off[event + 1];
        std::int64_t start = lo;
        // Slots of one set take ascending hits, so hits 4, 5, 6 in two such slots give (4,5),
        // (4,6), (5,6) and not the swapped pairs as well.
        if (prev_same[s] >= 0) start = pick[static_cast<std::size_t>(prev_same[s])] + 1;
        auto &u = (*used)[static_cast<std::size_t>(cs.detector)];
        for (std::int64_t h = start; h < hi; ++h) {
            if (!cs.ok[h] || u[static_cast<std::size_t>(h - lo)]) continue;
            const double e = cs.ke[h];
            if (!(e >= sl.e_lo && e <= sl.e_hi)) continue;
            u[static_cast<std::size_t>(h - lo)] = 2;  // taken by this assignment
            pick[s] = h;
            if (sl.in_sum)
                go(s + 1, sz + cs.pz[h], sx + cs.px[h], sy + cs.py[h]);
            else
                go(s + 1, sz, sx, sy);
            // Undone before the test of over, so that a search cut short leaves no marks of 2 to
            // block later channels. Only a hit found at 0 gets here, so claims of 1 survive.
            u[static_cast<std::size_t>(h - lo)] = 0;
            if (over) return;
        }
    }
};

}  // namespace

// Sets are checked before slots, so a slot that passes leads to a valid detector. An empty channel
// is refused because its search would reach the sum test at once with a zero sum.
void check(std::size_t n_detectors, const std::vector<CandidateSet> &sets, const std::vector<Channel> &channels) {
    for (const auto &s : sets)
        if (s.detector < 0 || static_cast<std::size_t>(s.detector) >= n_detectors || !s.pz || !s.px || !s.py ||
            !s.ke || !s.ok)
            throw std::invalid_argument("candidate set: bad detector or missing arrays");
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (channels[c].slots.empty()) throw std::invalid_argument("channel " + std::to_string(c) + ": no particles");
        for (const auto &sl : channels[c].slots)
            if (sl.set < 0 || static_cast<std::size_t>(sl.set) >= sets.size())
                throw std::invalid_argument("channel " + std::to_string(c) + ": bad candidate set");
    }
}

// Each offsets array needs n_events + 1 entries and keys needs n_events; hits are reported as
// indices into the sets' arrays, not relative to the event.
std::vector<ChannelResult> search(std::int64_t n_events, const std::vector<const std::int64_t *> &offsets,
                                  const std::vector<CandidateSet> &sets, const std::vector<Channel> &channels,
                                  const std::int64_t *keys, std::uint64_t seed, unsigned threads) {
    check(offsets.size(), sets, channels);
    const unsigned parts = thread_count(threads, n_events, 2048);
    std::vector<std::vector<ChannelResult>> out(parts, std::vector<ChannelResult>(channels.size()));
    parallel(parts, [&](std::size_t p) {
        // Ten events in three parts give [0,3), [3,6), [6,10): no gap and no overlap.
        const std::int64_t a = n_events * static_cast<std::int64_t>(p) / parts;
        const std::int64_t b = n_events * static_cast<std::int64_t>(p + 1) / parts;
        std::vector<std::vector<std::uint8_t>> used(offsets.size());
        std::vector<Search> searches;
        searches.reserve(channels.size());
        for (const auto &c : channels) searches.emplace_back(offsets, sets, c);
        for (std::int64_t e = a; e < b; ++e) {
            for (std::size_t d = 0; d < offsets.size(); ++d)
                used[d].assign(static_cast<std::size_t>(offsets[d][e + 1] - offsets[d][e]), 0);
            for (std::size_t c = 0; c < channels.size(); ++c) {
                Search &s = searches[c];
                s.event = e;
                s.used = &used;
                s.passed = 0;
                s.work = 0;
                s.over = false;
                // Seeded from the event's key and the channel's index, not from the block, so
                // random picks do not depend on the number of threads.
                s.rng = seed ^ (static_cast<std::uint64_t>(keys[e]) * 0xD1B54A32D192ED03ull) ^
                        ((static_cast<std::uint64_t>(c) + 1) * 0x8CB92BA72F3D8DD7ull);
                splitmix(s.rng);
                s.go(0, 0.0, 0.0, 0.0);
                ChannelResult &r = out[p][c];
                // An event over the work limit is only counted: even if an assignment had passed,
                // none is stored and no hit is claimed.
                if (s.over) {
                    ++r.over_work;
                    continue;
                }
                if (s.passed == 0) continue;
                r.event.push_back(e);
                // The search keeps only the best picks and their squared length, so the vector is
                // summed again here.
                double sz = 0, sx = 0, sy = 0;
                for (std::size_t k = 0; k < s.best.size(); ++k) {
                    const std::int64_t h = s.best[k];
                    r.hit.push_back(h);
                    const Slot &sl = channels[c].slots[k];
                    const CandidateSet &cs = sets[static_cast<std::size_t>(sl.set)];
                    if (sl.in_sum) {
                        sz += cs.pz[h];
                        sx += cs.px[h];
                        sy += cs.py[h];
                    }
                    if (channels[c].exclusive)
                        used[static_cast<std::size_t>(cs.detector)]
                            [static_cast<std::size_t>(h - offsets[static_cast<std::size_t>(cs.detector)][e])] = 1;
                }
                r.sum.push_back(sz);
                r.sum.push_back(sx);
                r.sum.push_back(sy);
                r.count.push_back(static_cast<std::int32_t>(std::min<std::int64_t>(s.passed, INT32_MAX)));
            }
        }
    });
    if (parts == 1) return std::move(out[0]);
    std::vector<ChannelResult> all(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // Joining parts in ascending order keeps the events ascending, and the hits and sums in
        // step with them.
        for (unsigned p = 0; p < parts; ++p) {
            auto &r = out[p][c];
            all[c].event.insert(all[c].event.end(), r.event.begin(), r.event.end());
            all[c].hit.insert(all[c].hit.end(), r.hit.begin(), r.hit.end());
            all[c].sum.insert(all[c].sum.end(), r.sum.begin(), r.sum.end());
            all[c].count.insert(all[c].count.end(), r.count.begin(), r.count.end());
            all[c].over_work += r.over_work;
        }
    }
    return all;
}

}  // namespace ionarc::reactions
