// Fuzz harness of the coincidence search: detectors, events of hits with
// momenta (NaN and inf among them, hypotheses on and off), candidate sets
// and channels (identical particles, energy windows, sums over subsets,
// random and smallest-sum choices, exclusive channels, tiny work limits)
// built from the bytes, through check and search on one thread and three.
//
// Checked: a bad description ends in std::invalid_argument only; every row
// names an event in range, hits of that event on the slot's detector with
// the slot's hypothesis, within its energy window, no hit twice on one
// detector, identical particles in increasing order, a momentum sum equal
// to the sum of the hits' momenta and within the cut; exclusive channels'
// hits absent from later channels of the event; the same rows on 1 and 3 threads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "reactions/coincidences.hpp"

namespace rx = ionarc::reactions;

namespace {

double value(fuzz::Input &in) {
    switch (in.below(16)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -1.0;
        case 3: return 0.0;
        default: return (static_cast<double>(in.byte()) - 128.0) / 32.0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t ndet = 1 + in.below(3);
    const std::int64_t nev = in.below(40);
    std::vector<std::vector<std::int64_t>> offs(ndet, std::vector<std::int64_t>(static_cast<std::size_t>(nev) + 1));
    for (auto &o : offs)
        for (std::int64_t e = 0; e < nev; ++e) o[static_cast<std::size_t>(e) + 1] = o[static_cast<std::size_t>(e)] + in.below(7);
    const std::size_t nsets = 1 + in.below(4);
    std::vector<std::vector<double>> store;
    std::vector<std::vector<std::uint8_t>> oks;
    store.reserve(4 * nsets);
    oks.reserve(nsets);
    std::vector<rx::CandidateSet> sets;
    for (std::size_t s = 0; s < nsets; ++s) {
        rx::CandidateSet c;
        c.detector = static_cast<int>(in.below(static_cast<unsigned>(ndet) + (in.below(16) == 0 ? 1 : 0)));
        const std::size_t n = static_cast<std::size_t>(offs[static_cast<std::size_t>(c.detector) % ndet].back());
        const double **dst[4] = {&c.pz, &c.px, &c.py, &c.ke};
        for (auto &d : dst) {
            store.emplace_back(n);
            for (auto &v : store.back()) v = value(in);
            *d = store.back().data();
        }
        oks.emplace_back(n);
        for (auto &v : oks.back()) v = in.below(4) != 0;
        c.ok = oks.back().data();
        sets.push_back(c);
    }
    std::vector<rx::Channel> chs(in.below(4));
    for (auto &ch : chs) {
        const unsigned k = in.below(5) + (in.below(8) == 0 ? 0 : 1);
        for (unsigned i = 0; i < k; ++i) {
            rx::Slot sl;
            sl.set = static_cast<int>(in.below(static_cast<unsigned>(nsets) + (in.below(16) == 0 ? 1 : 0)));
            sl.in_sum = in.below(4) != 0;
            if (in.flip()) {
                sl.e_lo = value(in);
                sl.e_hi = sl.e_lo + std::fabs(value(in));
            }
            ch.slots.push_back(sl);
        }
        ch.max_sum = in.flip() ? 1e300 : std::fabs(value(in)) * 2;
        ch.random = in.flip();
        ch.exclusive = in.flip();
        ch.max_work = in.flip() ? 1u << 16 : 1 + in.below(20);
    }
    std::vector<std::int64_t> keys(static_cast<std::size_t>(nev));
    for (auto &k : keys) k = in.raw<std::int64_t>();
    std::vector<const std::int64_t *> offp;
    for (auto &o : offs) offp.push_back(o.data());
    std::vector<rx::ChannelResult> one, three;
    try {
        one = rx::search(nev, offp, sets, chs, keys.data(), 7, 1);
    } catch (const std::invalid_argument &) {
        return 0;
    }
    three = rx::search(nev, offp, sets, chs, keys.data(), 7, 3);
    FUZZ_CHECK(one.size() == chs.size() && three.size() == chs.size());
    std::set<std::pair<std::int64_t, std::pair<int, std::int64_t>>> taken;  // (event, (detector, hit)) of exclusive channels
    for (std::size_t c = 0; c < chs.size(); ++c) {
        const auto &r = one[c];
        const std::size_t k = chs[c].slots.size();
        FUZZ_CHECK(r.event == three[c].event && r.hit == three[c].hit && r.count == three[c].count);
        FUZZ_CHECK(r.hit.size() == k * r.event.size() && r.sum.size() == 3 * r.event.size());
        for (std::size_t i = 0; i < r.event.size(); ++i) {
            const std::int64_t e = r.event[i];
            FUZZ_CHECK(e >= 0 && e < nev && (i == 0 || r.event[i - 1] < e));
            double s[3] = {0, 0, 0};
            std::set<std::pair<int, std::int64_t>> used;
            for (std::size_t j = 0; j < k; ++j) {
                const rx::Slot &sl = chs[c].slots[j];
                const rx::CandidateSet &cs = sets[static_cast<std::size_t>(sl.set)];
                const std::int64_t h = r.hit[i * k + j];
                const auto &o = offs[static_cast<std::size_t>(cs.detector)];
                FUZZ_CHECK(h >= o[static_cast<std::size_t>(e)] && h < o[static_cast<std::size_t>(e) + 1]);
                FUZZ_CHECK(cs.ok[h] && cs.ke[h] >= sl.e_lo && cs.ke[h] <= sl.e_hi);
                FUZZ_CHECK(used.insert({cs.detector, h}).second);
                FUZZ_CHECK(!taken.count({e, {cs.detector, h}}));
                for (std::size_t q = 0; q < j; ++q)
                    if (chs[c].slots[q].set == sl.set) FUZZ_CHECK(r.hit[i * k + q] < h);
                if (sl.in_sum) {
                    s[0] += cs.pz[h];
                    s[1] += cs.px[h];
                    s[2] += cs.py[h];
                }
            }
            for (int a = 0; a < 3; ++a) FUZZ_CHECK(s[a] == r.sum[3 * i + static_cast<std::size_t>(a)]);
            FUZZ_CHECK(s[0] * s[0] + s[1] * s[1] + s[2] * s[2] <= chs[c].max_sum * chs[c].max_sum);
        }
        if (chs[c].exclusive)
            for (std::size_t i = 0; i < r.event.size(); ++i)
                for (std::size_t j = 0; j < k; ++j)
                    taken.insert({r.event[i], {sets[static_cast<std::size_t>(chs[c].slots[j].set)].detector,
                                               r.hit[i * k + j]}});
    }
    return 0;
}
